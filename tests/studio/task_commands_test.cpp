// The image task commands through the dispatcher: a submission that reaches a
// fake provider, list limits, size answers, cancel, and deletion of tasks and
// pictures with their files and cached thumbnails.
#include "imagen_studio/task_commands.hpp"

#include <chrono>
#include <thread>

#include "core/base64.hpp"
#include "imagen/tasks.hpp"
#include "studio/studio_env.hpp"
#include "support/fake_http_server.hpp"

namespace kovra::test {
namespace {

using json::Json;

// The length 29 is given because the literal contains zero bytes; without it the string would end
// at the first one, after eight bytes. No picture data follows the header, so a submission that
// succeeds with these bytes has not needed the pixels.
std::string png_bytes() {
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x03\x08\x06\0\0\0", 29);
}

class TaskCommands : public StudioFixture {
 protected:
  TaskCommands() { store = &app.manage(imagen::make_state()); }

  // Adds a task in memory only, without a save or an event, and writes a one-byte file for each
  // picture, since deletion only asks whether a file exists. The reference points into
  // store->tasks: finish with it before seeding another task or running a deletion.
  imagen::ImagenTask& seed(std::string id, std::string status, int pictures = 0) {
    imagen::ImagenTask task;
    task.id = std::move(id);
    task.prompt = "p";
    task.status = std::move(status);
    task.source = "gui";
    for (int i = 0; i < pictures; ++i) {
      const fs::path file = imagen::images_dir() / fmt::format("{}-{}.png", task.id, i);
      write_file(file, "x");
      task.images.push_back({.path = file.string(), .mime = "image/png"});
    }
    std::lock_guard lock(store->task_mu);
    store->tasks.push_back(std::move(task));
    return store->tasks.back();
  }
  // The .jpg form of a cached thumbnail's name; the .png form is written by hand where a test
  // needs it.
  fs::path thumb(std::string_view id, int index) { return imagen::thumbs_dir() / fmt::format("{}-{}.jpg", id, index); }
  void write_thumbs(std::string_view id, int count) {
    for (int i = 0; i < count; ++i) write_file(thumb(id, i), "x");
  }
  std::string tasks_json() { return read_file(imagen::tasks_file()); }

  imagen::ImagenState* store = nullptr;
};

TEST_F(TaskCommands, ASubmittedPictureReachesTheProviderAndTheList) {
  // A proxy set on the machine could otherwise catch the request meant for the local server.
  ScopedEnv no_proxy{"HTTP_PROXY", std::nullopt};
  ScopedEnv no_proxy_l{"http_proxy", std::nullopt};
  ScopedEnv no_all{"ALL_PROXY", std::nullopt};
  FakeHttpServer provider;
  provider.route("POST /v1/images/generations",
                 json_response(200, R"({"data":[{"b64_json":")" + base64::encode(png_bytes()) + R"("}]})"));
  // The channel goes into the top-level fields and no profile is added, so a submission has to
  // work from those alone.
  state->with_config([&](app::Config& c) {
    c.settings.imagen.baseUrl = provider.url("/v1");
    c.settings.imagen.apiKey = "sk-page";
  });

  EXPECT_EQ(error("imagen_submit", {{"req", {{"prompt", "  "}}}}), "提示词不能为空");
  // The page's request: empty texts for "no style" and the defaults; null is refused.
  Json page_req = {{"prompt", "一只猫"},
                   {"model", ""},
                   {"size", "16:9"},
                   {"n", 1},
                   {"refImages", Json::array()},
                   {"stylePresetId", ""},
                   {"conversationId", "conv_a_1f2e"}};
  Json with_null = page_req;
  with_null["stylePresetId"] = nullptr;
  EXPECT_EQ(error("imagen_submit", {{"req", with_null}}),
            "invalid args `req` for command `imagen_submit`: invalid type: null, expected a string");
  Json task = ok("imagen_submit", {{"req", page_req}});
  EXPECT_EQ(task["conversationId"], "conv_a_1f2e");
  EXPECT_EQ(task["styleName"], "");
  // The answer comes back while the task is still waiting, and the provider is called afterwards
  // in the background.
  EXPECT_EQ(task["status"], "queued");
  EXPECT_EQ(task["source"], "gui");
  const std::string id = task["id"];

  Json listed;
  // Waits until the task leaves queued and running, for 1000 rounds of 10 ms, so about ten seconds
  // at least. If time runs out, the status check below fails and prints the list.
  for (int i = 0; i < 1000; ++i) {
    listed = ok("imagen_list");
    if (listed.size() == 1 && listed[0]["status"] != "queued" && listed[0]["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Just one task, so the blank prompt and the null style left nothing in the list.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  ASSERT_EQ(listed[0]["status"], "succeeded") << listed.dump();
  ASSERT_EQ(listed[0]["images"].size(), 1u);
  EXPECT_TRUE(fs::exists(listed[0]["images"][0]["path"].get<std::string>()));
  // One request in all: the refused submissions never reached the provider, and the accepted one
  // was sent once.
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_NE(provider.requests()[0].body.find("一只猫"), std::string::npos);
}

TEST_F(TaskCommands, TheListIsNewestFirstWithinItsLimits) {
  // 510 tasks exceed both the default of 100 and the ceiling of 500, so each limit shows in the
  // counts. The newest is t509, and a hundred entries end at t410.
  for (int i = 0; i < 510; ++i) seed(fmt::format("t{}", i), "succeeded");
  Json all = ok("imagen_list");
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all[0]["id"], "t509");
  EXPECT_EQ(all[99]["id"], "t410");
  EXPECT_EQ(ok("imagen_list", {{"limit", nullptr}}).size(), 100u);
  // Zero is a limit like any other and gives an empty list, while null stands for the default.
  EXPECT_EQ(ok("imagen_list", {{"limit", 0}}), Json::array());
  EXPECT_EQ(ok("imagen_list", {{"limit", 10000}}).size(), 500u);
  EXPECT_EQ(ok("imagen_list", {{"limit", 3}})[2]["id"], "t507");
  for (Json bad : {Json(-1), Json(1.5), Json("5")}) EXPECT_FALSE(call("imagen_list", {{"limit", bad}})) << bad.dump();
}

TEST_F(TaskCommands, SizeAnswersAreObjectsInOrderOrNull) {
  // The answers are compared as text, so the order of the keys counts too. For 16:9 the width of
  // 2048 gives 2048 * 9 / 16 = 1152. A size that cannot be used answers null instead of an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"auto", R"({"pixels":"auto","w":0,"h":0,"clamped":false})"},
      {"", R"({"pixels":"auto","w":0,"h":0,"clamped":false})"},
      {"16:9", R"({"pixels":"2048x1152","w":2048,"h":1152,"clamped":false})"},
      {"4096x4096", R"({"pixels":"2880x2880","w":2880,"h":2880,"clamped":true})"},
      {"big", "null"},
      {"63x63", "null"},
  };
  for (const auto& [input, answer] : cases)
    EXPECT_EQ(json::dump_compact(ok("imagen_resolve_size", {{"input", input}})), answer) << input;
  // Leaving the argument out is an error, unlike sending a text that is no size.
  EXPECT_FALSE(call("imagen_resolve_size"));
}

TEST_F(TaskCommands, CancelMarksOnlyUnfinishedTasksAndAlwaysSavesAndAnnounces) {
  seed("queued-1", "queued");
  seed("done-1", "succeeded", 1).error = "";
  Json first = ok("imagen_cancel", {{"taskId", "queued-1"}});
  EXPECT_EQ(first["status"], "canceled");
  const uint64_t finished = first["finishedAt"];
  EXPECT_GT(finished, 0u);
  // Gives the clock time to move on, so that a newly taken finish time could be told from the
  // first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Json again = ok("imagen_cancel", {{"taskId", "queued-1"}});
  EXPECT_EQ(again["finishedAt"], finished) << "a second cancel keeps the first time";

  // With the file removed, finding it again proves that the next cancel saved.
  fs::remove(imagen::tasks_file());
  const size_t sent = events_named("imagen-task").size();
  Json done = ok("imagen_cancel", {{"taskId", "done-1"}});
  EXPECT_EQ(done["status"], "succeeded");
  // The seeded task never had a finish time, and canceling a finished task must not give it one.
  EXPECT_EQ(done["finishedAt"], 0u);
  EXPECT_EQ(done["images"].size(), 1u);
  EXPECT_EQ(events_named("imagen-task").size(), sent + 1);
  EXPECT_NE(tasks_json().find("done-1"), std::string::npos) << "saved even though nothing changed";

  fs::remove(imagen::tasks_file());
  // The first id differs from a seeded one only in case, so ids are matched exactly.
  for (std::string id : {"QUEUED-1", "nope"}) {
    EXPECT_EQ(error("imagen_cancel", {{"taskId", id}}), "任务不存在: " + id);
    EXPECT_EQ(error("imagen_delete", {{"taskId", id}}), "任务不存在: " + id);
    EXPECT_EQ(error("imagen_delete_image", {{"taskId", id}, {"index", 0}}), "任务不存在: " + id);
  }
  EXPECT_FALSE(fs::exists(imagen::tasks_file())) << "a missing task saves nothing";
  EXPECT_EQ(events_named("imagen-task").size(), sent + 1) << "and sends nothing";
}

TEST_F(TaskCommands, DeletingATaskRemovesItsPicturesAndThumbnailsOnly) {
  struct Case {
    int pictures;
    int thumbs_tried;
  };
  // At least four thumbnail indexes are tried, and more if the task has more pictures: 2 gives 4,
  // 6 gives 6 and 0 gives 4. One thumbnail beyond that is written each time to show where the
  // removal stops.
  for (const Case c : {Case{2, 4}, Case{6, 6}, Case{0, 4}}) {
    const std::string id = fmt::format("del-{}", c.pictures);
    // Neighbours on both sides show that only the named task leaves the list and that the others
    // keep their order.
    seed("before", "succeeded");
    imagen::ImagenTask& task = seed(id, "succeeded", c.pictures);
    // The paths are copied because the task is gone once the command has run.
    std::vector<std::string> paths;
    for (const auto& image : task.images) paths.push_back(image.path);
    // Marks the first picture as deleted while its file is still there, so a deletion that skips
    // marked pictures would leave it behind.
    if (c.pictures > 0) task.images[0].deleted = true;
    seed("after", "succeeded");
    write_thumbs(id, c.thumbs_tried + 1);
    const fs::path png_thumb = imagen::thumbs_dir() / fmt::format("{}-1.png", id);
    write_file(png_thumb, "x");
    const fs::path ref = imagen::refs_dir() / "ref.png";
    write_file(ref, "x");

    EXPECT_TRUE(ok("imagen_delete", {{"taskId", id}}).is_null());
    for (const auto& p : paths) EXPECT_FALSE(fs::exists(p)) << p << " (deleted pictures too)";
    for (int i = 0; i < c.thumbs_tried; ++i) EXPECT_FALSE(fs::exists(thumb(id, i))) << id << " thumb " << i;
    EXPECT_TRUE(fs::exists(thumb(id, c.thumbs_tried))) << "only the indexes of the task are tried";
    EXPECT_FALSE(fs::exists(png_thumb)) << "a thumbnail held as PNG goes too";
    EXPECT_TRUE(fs::exists(ref)) << "references stay";
    // The whole event is compared: a deleted task is announced by its id and a flag, not by its
    // full contents.
    EXPECT_EQ(events_named("imagen-task").back(),
              R"({"event":"imagen-task","payload":{"deleted":true,"id":")" + id + R"("}})");
    Json left = ok("imagen_list");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]["id"], "after");
    EXPECT_EQ(left[1]["id"], "before");
    EXPECT_EQ(tasks_json().find(id), std::string::npos);
    // All cases share one fixture, so the list is emptied for the next one. The lock is held to
    // the end of this round.
    std::lock_guard lock(store->task_mu);
    store->tasks.clear();
  }
}

TEST_F(TaskCommands, DeletionNeverRemovesFilesOutsideThePicturesFolder) {
  const fs::path outside = root / "precious.txt";
  const fs::path config = config_file();
  write_file(outside, "x");
  write_file(imagen::refs_dir() / "r.png", "x");
  imagen::ImagenTask& task = seed("evil", "succeeded");
  // Four ways out of the pictures folder: a file elsewhere, a ".." that ends in refs, the
  // configuration file, and the pictures folder itself, which is not a file inside it.
  for (const fs::path& p : {outside, imagen::images_dir() / ".." / "refs" / "r.png", config, imagen::images_dir()})
    task.images.push_back({.path = p.string(), .mime = "image/png"});
  write_file(config, "{}");
  fs::create_directories(imagen::images_dir());
  // The picture is marked as deleted in the task although its file has to stay, so the mark does
  // not prove that a file was removed.
  EXPECT_TRUE(ok("imagen_delete_image", {{"taskId", "evil"}, {"index", 0}})["images"][0]["deleted"]);
  ok("imagen_delete", {{"taskId", "evil"}});
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(imagen::refs_dir() / "r.png"));
  EXPECT_TRUE(fs::exists(config));
  EXPECT_TRUE(fs::exists(imagen::images_dir()));
}

TEST_F(TaskCommands, DeletingOnePictureKeepsThePositionsOfTheOthers) {
  imagen::ImagenTask& task = seed("two", "succeeded", 2);
  const std::string first = task.images[0].path;
  const std::string second = task.images[1].path;
  task.resultUrls = {"https://x/1"};
  write_thumbs("two", 2);

  // The entry is marked and not taken out of the list. Later indexes therefore keep their meaning,
  // and so do the thumbnails, which are named by index.
  Json v = ok("imagen_delete_image", {{"taskId", "two"}, {"index", 1}});
  ASSERT_EQ(v["images"].size(), 2u);
  EXPECT_EQ(v["images"][1]["deleted"], true);
  EXPECT_EQ(v["images"][0]["deleted"], false);
  EXPECT_EQ(v["status"], "succeeded");
  EXPECT_EQ(v["resultUrls"].size(), 1u);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(fs::exists(thumb("two", 1)));
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(thumb("two", 0)));
  EXPECT_NE(tasks_json().find(R"("deleted": true)"), std::string::npos) << tasks_json();

  // Already deleted, or past the end: the task unchanged, no error, still announced.
  write_file(second, "x");
  write_thumbs("two", 2);
  const size_t sent = events_named("imagen-task").size();
  EXPECT_EQ(ok("imagen_delete_image", {{"taskId", "two"}, {"index", 1}}), v);
  // The task has two entries, so index 2 is the first past the end.
  EXPECT_EQ(ok("imagen_delete_image", {{"taskId", "two"}, {"index", 2}}), v);
  EXPECT_TRUE(fs::exists(second));
  EXPECT_TRUE(fs::exists(thumb("two", 1)));
  EXPECT_EQ(events_named("imagen-task").size(), sent + 2);
  // Unlike an index past the end, a negative one is refused.
  EXPECT_FALSE(call("imagen_delete_image", {{"taskId", "two"}, {"index", -1}}));
}

}  // namespace
}  // namespace kovra::test
