/*
 * Checks the way from a submit request to a queued task: sizes and base addresses are resolved,
 * references stored, defaults and styles applied, and bad input refused with its message. The
 * plain tests call the resolving functions directly. SubmitTest mostly goes through `prepare`,
 * which parses a request and prepares a task without submitting it. Only the last test submits for
 * real, with a channel call that fails at once in place of a provider. Changed settings apply from
 * the next `prepare` or `submit_task`.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "imagen/submit.hpp"
#include "imagen_fixture.hpp"

namespace kovra::imagen {
namespace {

namespace fs = std::filesystem;
using test_support::ImagenTest;

TEST(ResolveSize, RatiosPixelsAndRefusals) {
  struct Case {
    std::string text;
    std::optional<std::string> pixels;
    bool clamped = false;
  };
  // Ratios start from a width of 2048 where the limits allow it, and sides are cut to multiples of
  // 16: 21:9 gives 2048 × 9 / 21 = 877.7, so 864. That rounding does not count as clamped for a
  // ratio, but it does for explicit pixels, as 1080 becoming 1072 shows. 1:4 ends at 512x1536,
  // three times the short side. 4096x4096 shrinks to 2880x2880, which has exactly as many pixels
  // as 3840x2160.
  const std::vector<Case> cases = {
      {"16:9", "2048x1152", false},   {" 16 : 9 ", "2048x1152", false}, {"3:2", "2048x1360", false},
      {"21:9", "2048x864", false},    {"1:4", "512x1536", true},         {"1920x1080", "1920x1072", true},
      {"4096x4096", "2880x2880", true}, {"100x100", "512x512", true},    {"3840x2160", "3840x2160", false},
      {"64x64", "512x512", true},     {"2048X2048", "2048x2048", false}, {"2048×2048", "2048x2048", false},
      {"auto", "auto", false},        {"", "auto", false},               {"65:1", std::nullopt},
      {"100:1", std::nullopt},        {"63x63", std::nullopt},           {"4097x100", std::nullopt},
      {"2x3x4", std::nullopt},        {"big", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = resolve_size(c.text);
    ASSERT_EQ(r.has_value(), c.pixels.has_value()) << c.text;
    // A refused size has no pixels to compare; the ASSERT above has already matched the refusal
    // itself.
    if (!r) continue;
    EXPECT_EQ(r->pixels, *c.pixels) << c.text;
    EXPECT_EQ(r->clamped, c.clamped) << c.text;
  }
}

TEST(ChannelBases, ImagesApiAndGemini) {
  // Blanks and a trailing slash go first, then `/v1` is added unless the address already ends in
  // it. The slash is part of the match, so a bare `v1` becomes `v1/v1`.
  const std::vector<std::pair<std::string, std::string>> images = {
      {" https://h/v1/ ", "https://h/v1"}, {"https://h", "https://h/v1"}, {"", "/v1"}, {"/v1", "/v1"}, {"v1", "v1/v1"}};
  for (const auto& [in, out] : images) EXPECT_EQ(images_api_base(in), out) << in;
  // A pasted `/models...` tail is cut and a final `/v1` becomes `/v1beta`. An address ending in a
  // publisher path is kept with its own version.
  const std::vector<std::pair<std::string, std::string>> gemini = {
      {"https://g/v1beta/models/gemini-x:generateContent", "https://g/v1beta"},
      {"https://g/v1/models", "https://g/v1beta"},
      {"https://g/v1", "https://g/v1beta"},
      {"https://g", "https://g/v1beta"},
      {"https://v/v1/projects/p/locations/l/publishers/google/", "https://v/v1/projects/p/locations/l/publishers/google"},
      {"", "/v1beta"}};
  for (const auto& [in, out] : gemini) EXPECT_EQ(gemini_base(in), out) << in;
}

TEST(ExtraBody, ObjectsOnly) {
  // Two layers: the parse succeeds, and the optional inside it is empty because there was nothing
  // to add.
  EXPECT_FALSE(parse_extra_body("  ")->has_value());
  EXPECT_TRUE(parse_extra_body("{\"a\":1}")->has_value());
  EXPECT_TRUE(parse_extra_body("{").error().starts_with("自定义请求体 JSON 不合法: "));
  EXPECT_EQ(parse_extra_body("[1]").error(), "自定义请求体必须是 JSON 对象");
}

class SubmitTest : public ImagenTest {
 protected:
  void SetUp() override {
    ImagenTest::SetUp();
    open_store();
    // Workers are not the point here: their channel call answers at once.
    channel_call() = [](const ImagenChannel&, ImagenState&, std::string_view) -> ChannelResult {
      return channel_fail("stub");
    };
  }
  // A request that does not parse fails here with the prefix "request: ", before `prepare_task`
  // sees it. Settings are copied on every call, so a `set_settings` between two calls takes
  // effect. `source` matters too: "mcp" references are checked more strictly than "gui" ones.
  Result<Prepared> prepare(const std::string& request_json, std::string_view source = "gui") {
    auto req = json::read_text<SubmitReq>(request_json);
    if (!req) return fail("request: " + req.error());
    return prepare_task(app_state->config_copy().settings.imagen, *req, source);
  }
};

// A process that dies while storing a reference leaves no torn file under the
// content's name: the next intake of the same picture stores it whole.
TEST(ReferenceIntake, AnInterruptedWriteLeavesNoTornPicture) {
  kovra::test::TempDir home;
  kovra::test::ScopedEnv config_home{"XDG_CONFIG_HOME", home.path().string()};
  std::string picture = test_support::png_bytes();
  // Padded to 1 MiB, far over the 64 KiB the child may write, so its write cannot finish.
  picture.resize(std::size_t{1} << 20, 'p');
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The limit is set only in the child, so the parent can still write the whole picture. If the
  // child survives the write it leaves through `_exit`, which skips destructors; otherwise its
  // copy of `home` would clean up the folder the parent still needs.
  if (child == 0) {
    // The file-size limit kills the writer halfway through the picture.
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)store_ref_image(picture, "a.png");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Guards the test's own premise: had the child ended normally, the check below would prove
  // nothing about a torn file.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer was to die mid-write";

  auto ref = store_ref_image(picture, "a.png");
  ASSERT_TRUE(ref) << ref.error();
  const std::string stored = kovra::test::read_file(ref->path);
  EXPECT_EQ(stored.size(), picture.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of picture bytes.
  EXPECT_TRUE(stored == picture);
}

TEST_F(SubmitTest, DefaultsCountsAndStyle) {
  set_settings([](ImagenSettings& s) {
    s.model = "m-default";
    s.size = "16:9";
    s.defaultN = 0;
    s.stylePresets = {{"sp_off", "Off", "通用", "never", false}, {"sp_on", "Film", "通用", " grain ", true}};
  });
  auto p = prepare(R"({"prompt":"  a cat  "})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->task.model, "m-default");
  EXPECT_EQ(p->task.size, "16:9");
  EXPECT_EQ(p->task.resolvedSize, "2048x1152");
  // True although 16:9 resolves without clamping: the flag says that the pixels differ from the
  // size asked for. The request for 2048x2048 below stays as it is, so its flag is false.
  EXPECT_TRUE(p->task.sizeAdjusted);
  // The configured count of 0 is raised to 1, and the request for 9 below is lowered to 4.
  EXPECT_EQ(p->task.n, 1u);
  EXPECT_EQ(p->task.prompt, "a cat");
  EXPECT_EQ(p->task.id.size(), 12u);

  EXPECT_EQ(prepare(R"({"prompt":"x","n":9})")->task.n, 4u);
  // The preset is found by its name here and by its id further down. Its text is trimmed and
  // joined to the channel's prompt only; the task keeps what the user typed. A disabled preset is
  // passed over without an error.
  auto styled = prepare(R"({"prompt":"x","stylePresetId":"Film"})");
  EXPECT_EQ(styled->channel.prompt, "x, grain");
  EXPECT_EQ(styled->task.prompt, "x");
  EXPECT_EQ(styled->task.styleName, "Film");
  auto off = prepare(R"({"prompt":"x","stylePresetId":"sp_off"})");
  EXPECT_EQ(off->channel.prompt, "x");
  EXPECT_EQ(off->task.styleName, "");

  set_settings([](ImagenSettings& s) { s.size = ""; });
  auto plain = prepare(R"({"prompt":"x","size":""})");
  EXPECT_EQ(plain->task.size, "auto");
  EXPECT_EQ(plain->task.resolvedSize, "auto");
  EXPECT_FALSE(plain->task.sizeAdjusted);
  EXPECT_FALSE(prepare(R"({"prompt":"x","size":"2048x2048"})")->task.sizeAdjusted);
}

TEST_F(SubmitTest, Refusals) {
  // Exactly 16000 characters pass; the case below with one more is refused.
  const std::string long_prompt(16000, 'a');
  EXPECT_TRUE(prepare(R"({"prompt":")" + long_prompt + "\"}"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"prompt":"   "})", "提示词不能为空"},
      {R"({"prompt":")" + long_prompt + "a\"}", "提示词超长（上限 16000 字符）"},
      {R"({"prompt":"x","size":"7x"})", "尺寸格式不合法（支持比例 如 16:9、像素 如 2048x2048、auto）: 7x"},
      {R"({"prompt":"x","refImages":["http://a/1","https://a/2",""," ","http://a/3","http://a/4","http://a/5"]})",
       "参考图最多支持 4 张"},
      {R"({"prompt":"x","refImages":["/no/such/file.png"]})", "读取参考图失败（/no/such/file.png）: "},
      {R"({"prompt":"x","refImages":["/dev/zero"]})", "读取参考图失败（/dev/zero）: 不是普通文件"},
  };
  for (const auto& [request, message] : cases) {
    auto p = prepare(request);
    ASSERT_FALSE(p) << request;
    // Only the start is compared, because a failed file read ends in a reason supplied by the
    // system.
    EXPECT_TRUE(p.error().starts_with(message)) << p.error();
  }
  EXPECT_FALSE(prepare(R"({"prompt":null})"));
  set_settings([](ImagenSettings& s) { s.model = " "; });
  EXPECT_EQ(prepare(R"({"prompt":"x"})").error(), "模型不能为空");
  set_settings([](ImagenSettings& s) { s.apiKey = " "; });
  EXPECT_EQ(prepare(R"({"prompt":"x"})").error(), "尚未配置文生图接口：请在「设置 → 文生图」填写接口地址与密钥");
}

TEST_F(SubmitTest, ReferencesAreStoredOnceByContentAndRemoteOnesNamed) {
  const fs::path picture = home / "cat photo.png";
  kovra::test::write_file(picture, test_support::png_bytes());
  const fs::path copy = home / "same.png";
  kovra::test::write_file(copy, test_support::png_bytes());
  auto p = prepare(R"({"prompt":"x","refImages":[")" + picture.string() + R"(",")" + copy.string() +
                   R"(","https://h/a/b.png?x=1","http://h/dir/"]})");
  ASSERT_TRUE(p) << p.error();
  const auto& refs = p->task.refImages;
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[0].id, refs[1].id);
  EXPECT_TRUE(refs[0].id.starts_with("ref_"));
  EXPECT_EQ(refs[0].name, "cat photo.png");
  EXPECT_EQ(refs[0].width, 2u);
  EXPECT_EQ(refs[0].height, 3u);
  // Two local references with equal bytes share one id and one stored file, while each keeps its
  // own entry in the task.
  EXPECT_EQ(std::distance(fs::directory_iterator(refs_dir()), fs::directory_iterator()), 1);
  // The name is the last path segment without the query. An address ending in a slash has no such
  // segment and gets the fixed name checked below.
  EXPECT_EQ(refs[2].name, "b.png");
  EXPECT_EQ(refs[2].url, "https://h/a/b.png?x=1");
  EXPECT_TRUE(refs[2].id.starts_with("url_"));
  EXPECT_EQ(refs[3].name, "remote-image.png");
}

TEST_F(SubmitTest, ServiceReferencesMustBeImages) {
  const fs::path secret = home / "notes.txt";
  kovra::test::write_file(secret, "not a picture at all");
  const std::string request = R"({"prompt":"x","refImages":[")" + secret.string() + "\"]}";
  auto refused = prepare(request, "mcp");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("参考图不是图片文件")) << refused.error();
  // Must come before the "gui" call, which accepts the same file and stores it.
  EXPECT_FALSE(fs::exists(refs_dir()));
  EXPECT_TRUE(prepare(request, "gui")) << "the window's own references are not sniffed";
}

TEST_F(SubmitTest, OversizedReferenceIsRefusedWithoutReadingItAll) {
  const fs::path big = home / "big.png";
  { std::ofstream(big, std::ios::binary) << test_support::png_bytes(); }
  // 24 × 1024 × 1024 + 1 = 25165825, one byte over the limit. The file still starts as a real
  // picture, so only its size can get it refused. The stream above sits in its own block so that
  // it is flushed and closed before the resize.
  fs::resize_file(big, 25165825);
  auto p = prepare(R"({"prompt":"x","refImages":[")" + big.string() + "\"]}");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "参考图超过体积上限（最大 24 MB）");
}

TEST_F(SubmitTest, SubmissionStoresAnnouncesAndSnapshotsTheChannel) {
  set_settings([](ImagenSettings& s) {
    s.mode = "gemini";
    s.baseUrl = "https://g/v1";
    s.extraBody = R"({"k":1})";
  });
  auto req = json::read_text<SubmitReq>(R"({"prompt":"x","conversationId":" c1 "})");
  auto task = submit_task(app, *state, *req, "mcp");
  ASSERT_TRUE(task) << task.error();
  // The returned task is the state at submission; a worker may already have moved the stored one
  // on.
  EXPECT_EQ(task->status, "queued");
  EXPECT_EQ(task->source, "mcp");
  EXPECT_EQ(task->conversationId, "c1");
  auto events = sent_events();
  ASSERT_FALSE(events.empty());
  // The first event is the announcement of this task, and by then its id must be in the saved file
  // as well.
  EXPECT_TRUE(events[0].starts_with(R"({"event":"imagen-task","payload":{"id":")" + task->id)) << events[0];
  EXPECT_NE(kovra::test::read_file(tasks_file()).find(task->id), std::string::npos);
  // Lets the worker finish before the settings change and the fixture is torn down.
  wait_final(task->id);

  set_settings([](ImagenSettings& s) { s.extraBody = "[]"; });
  // The extra body is checked on submission, so the caller gets the error directly and not through
  // a failed task.
  EXPECT_EQ(submit_task(app, *state, *req, "gui").error(), "自定义请求体必须是 JSON 对象");
}

}  // namespace
}  // namespace kovra::imagen
