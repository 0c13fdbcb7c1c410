/*
 * Runs image tasks through the real worker code against a channel the test can hold, and checks
 * what reaches the task list, the saved file, the images folder and the sent events. A test
 * submits tasks, waits until their calls are parked inside the channel, acts on them there
 * (cancels, deletes, ends the application) and then hands out permits that let the calls return.
 * The held channel is shared between the test and the workers under its own mutex. Restarts are
 * played by building a second state over the same tasks file.
 */
#include <condition_variable>
#include <filesystem>

#include <gtest/gtest.h>

#include "imagen/submit.hpp"
#include "imagen_fixture.hpp"

namespace kovra::imagen {
namespace {

namespace fs = std::filesystem;
using test_support::ImagenTest;

// A channel that holds every call until it is let go, and answers with what
// the test put in place.
struct HeldChannel {
  std::mutex mu;
  // One condition variable serves both sides, the test waiting for calls to arrive and the calls
  // waiting for permits. That is why it is signalled with notify_all: a single wake-up could go to
  // a waiter whose condition is still false.
  std::condition_variable cv;
  int inside = 0;
  // Permits not yet used. Each returning call takes one, so a release made before the call arrives
  // is kept for it and not lost.
  int released = 0;
  // The highest value inside has had; it never goes down, so it can be read after the calls are
  // over.
  int peak = 0;
  // Set by a test before it submits; every call returns a copy. The default is a success without
  // pictures.
  ChannelResult answer = std::vector<ChannelImage>{};

  // The call keeps the channel alive for workers still running at the end.
  static ChannelCall call(const std::shared_ptr<HeldChannel>& self) {
    return [self](const ImagenChannel&, ImagenState&, std::string_view) -> ChannelResult {
      HeldChannel& h = *self;
      auto& mu = h.mu;
      auto& cv = h.cv;
      auto& inside = h.inside;
      auto& peak = h.peak;
      auto& released = h.released;
      std::unique_lock lock(mu);
      ++inside;
      peak = std::max(peak, inside);
      cv.notify_all();
      // The wait gives up the mutex, so other calls can enter and be counted while this one is
      // parked. With a permit already there it does not block at all.
      cv.wait(lock, [&] { return released > 0; });
      --released;
      --inside;
      return h.answer;
    };
  }
  bool wait_inside(int n) {
    std::unique_lock lock(mu);
    // True as soon as n or more calls are parked, false after 20 seconds, so a worker that never
    // starts fails the test instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= n; });
  }
  void release(int n = 1) {
    std::lock_guard lock(mu);
    released += n;
    cv.notify_all();
  }
};

class WorkerTest : public ImagenTest {
 protected:
  std::shared_ptr<HeldChannel> held_ptr = std::make_shared<HeldChannel>();
  // Bound to what held_ptr points at, so it has to be declared after it.
  HeldChannel& held = *held_ptr;
  void SetUp() override {
    ImagenTest::SetUp();
    open_store();
    // Put in place before any test body runs, so no submitted task can reach another channel
    // unless the test itself swaps it.
    channel_call() = HeldChannel::call(held_ptr);
  }
  void TearDown() override {
    // Calls a test left parked would otherwise wait for ever. Spare permits do no harm, so the
    // number only has to be large enough.
    held.release(100);
    ImagenTest::TearDown();
  }
  std::string submit(std::string prompt = "p") {
    SubmitReq req;
    req.prompt = std::move(prompt);
    auto task = submit_task(app, *state, req, "gui");
    // An ASSERT cannot be used in a function that returns a value, so a refused submission is
    // recorded here and the caller gets an empty id.
    EXPECT_TRUE(task) << task.error();
    return task ? task->id : "";
  }
  // Waits until every call has returned and given its slot back.
  void wait_slots_free() {
    // Polls for up to 20 seconds (2000 times 10 ms), since nothing is signalled when a call
    // leaves. The two mutexes are taken one after the other, never together.
    for (int i = 0; i < 2000; ++i) {
      bool outside = false;
      {
        std::lock_guard lock(held.mu);
        outside = held.inside == 0;
      }
      {
        std::lock_guard lock(state->gate_mu);
        if (outside && state->running == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A queued worker that took a freed slot now would be parked without a permit, and the count
    // read after this pause would not be 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(state->gate_mu);
    EXPECT_EQ(state->running, 0u);
  }
  size_t events_for(const std::string& id) {
    size_t n = 0;
    // The closing quote is part of the text searched for, so an id that merely begins with this
    // one is not counted.
    for (const auto& e : sent_events())
      if (e.find("\"id\":\"" + id + "\"") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(WorkerTest, FourSlotsRunAtOnceAndTheFifthWaits) {
  held.answer = std::vector<ChannelImage>{{test_support::png_bytes(), "image/png", "rp"}};
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(submit());
  ASSERT_TRUE(held.wait_inside(4));
  // Gives the fifth task time to get in, if the slots did not hold it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  int running = 0;
  int queued = 0;
  for (const auto& id : ids) {
    const auto status = get_task(*state, id)->status;
    running += status == "running";
    queued += status == "queued";
  }
  EXPECT_EQ(running, 4);
  EXPECT_EQ(queued, 1);
  held.release();
  ASSERT_TRUE(held.wait_inside(4));
  // With the single release above this makes five permits, one for each task.
  held.release(4);
  for (const auto& id : ids) {
    const ImagenTask done = wait_final(id);
    EXPECT_EQ(done.status, "succeeded");
    ASSERT_EQ(done.images.size(), 1u);
    EXPECT_EQ(done.images[0].path, (images_dir() / (id + "-0.png")).string());
    EXPECT_EQ(done.images[0].width, 2u);
    EXPECT_EQ(done.images[0].revisedPrompt, "rp");
  }
  EXPECT_EQ(held.peak, 4);
}

TEST_F(WorkerTest, PicturesAreSavedByTypeAndUnreadableOnesKept) {
  held.answer = std::vector<ChannelImage>{{test_support::jpeg_bytes(), "image/jpeg", ""},
                                          {test_support::jpeg_bytes(), "image/jpeg", ""},
                                          {"garbage", "", ""}};
  const std::string id = submit();
  // The call may not have arrived yet; the permit waits for it.
  held.release();
  const ImagenTask done = wait_final(id);
  ASSERT_EQ(done.images.size(), 3u);
  EXPECT_EQ(fs::path(done.images[0].path).filename(), id + "-0.jpg");
  EXPECT_EQ(fs::path(done.images[1].path).filename(), id + "-1.jpg");
  EXPECT_EQ(done.images[0].width, 5u);
  EXPECT_EQ(done.images[0].height, 4u);
  // Without a mime type the picture is filed as PNG, and bytes that cannot be read as one are
  // still written: 7 bytes for "garbage", with a width of 0.
  EXPECT_EQ(done.images[2].mime, "image/png");
  EXPECT_EQ(fs::path(done.images[2].path).filename(), id + "-2.png");
  EXPECT_EQ(done.images[2].width, 0u);
  EXPECT_EQ(done.images[2].bytes, 7u);
  EXPECT_EQ(kovra::test::read_file(done.images[2].path), "garbage");
  EXPECT_GT(done.finishedAt, 0u);
}

TEST_F(WorkerTest, ChannelFailureReachesTheTaskWithItsUrls) {
  held.answer = ChannelFailure{"图片下载失败：x", {"http://a/1.png"}};
  const std::string id = submit();
  held.release();
  const ImagenTask done = wait_final(id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, "图片下载失败：x");
  EXPECT_EQ(done.resultUrls, std::vector<std::string>{"http://a/1.png"});
}

TEST_F(WorkerTest, ImagesFolderThatCannotBeMadeFailsTheTask) {
  held.answer = std::vector<ChannelImage>{{test_support::png_bytes(), "image/png", ""}};
  fs::create_directories(imagen_dir());
  // A plain file takes the folder's path, so the folder cannot be created. Its parent is made
  // first so that this file can be written.
  kovra::test::write_file(images_dir(), "not a folder");
  const std::string id = submit();
  held.release();
  const ImagenTask done = wait_final(id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_FALSE(done.error.empty());
  EXPECT_TRUE(done.resultUrls.empty());
}

TEST_F(WorkerTest, CancelWhileQueuedNeverRuns) {
  for (int i = 0; i < 4; ++i) submit();
  ASSERT_TRUE(held.wait_inside(4));
  const std::string waiting = submit();
  const auto canceled = cancel_task_outcome(*state, waiting);
  EXPECT_EQ(canceled, CancelOutcome::canceled);
  // Counted after the cancel, so that the cancel's own events are not taken for the worker's.
  const size_t events_before = events_for(waiting);
  held.release(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(get_task(*state, waiting)->status, "canceled");
  EXPECT_EQ(held.peak, 4);
  EXPECT_EQ(events_for(waiting), events_before) << "its worker ends without a word";
}

TEST_F(WorkerTest, CancelDuringARunKeepsCanceledAndDropsThePictures) {
  held.answer = std::vector<ChannelImage>{{test_support::png_bytes(), "image/png", ""}};
  const std::string id = submit();
  ASSERT_TRUE(held.wait_inside(1));
  EXPECT_EQ(cancel_task_outcome(*state, id), CancelOutcome::canceled);
  // Noted while the call is still parked, to show later that the worker's end does not move the
  // finishing time.
  const uint64_t canceled_at = get_task(*state, id)->finishedAt;
  held.release();
  // The worker's final save and event follow the call; wait for the event.
  const size_t before = events_for(id);
  for (int i = 0; i < 500 && events_for(id) == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const ImagenTask task = *get_task(*state, id);
  EXPECT_EQ(task.status, "canceled");
  EXPECT_EQ(task.finishedAt, canceled_at);
  EXPECT_TRUE(task.images.empty());
  EXPECT_FALSE(fs::exists(images_dir() / (id + "-0.png")));
  EXPECT_EQ(cancel_task_outcome(*state, id), CancelOutcome::already_finished);
}

TEST_F(WorkerTest, DeleteDuringARunRemovesTheFilesAndSendsNothing) {
  held.answer = std::vector<ChannelImage>{{test_support::png_bytes(), "image/png", ""}};
  const std::string id = submit();
  ASSERT_TRUE(held.wait_inside(1));
  {
    // Only the list in memory is emptied. The file still names the task, so its turning into "[]"
    // below shows that the worker has saved.
    std::lock_guard lock(state->task_mu);
    state->tasks.clear();
  }
  const size_t before = events_for(id);
  held.release();
  // The file is written, then removed; the save follows.
  for (int i = 0; i < 500 && kovra::test::read_file(tasks_file()) != "[]"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(kovra::test::read_file(tasks_file()), "[]");
  EXPECT_FALSE(fs::exists(images_dir() / (id + "-0.png")));
  EXPECT_EQ(events_for(id), before);
}

TEST_F(WorkerTest, AnEndingApplicationStartsNoQueuedTask) {
  held.answer = std::vector<ChannelImage>{{test_support::png_bytes(), "image/png", ""}};
  std::vector<std::string> running;
  for (int i = 0; i < 4; ++i) running.push_back(submit());
  ASSERT_TRUE(held.wait_inside(4));
  const std::string waiting = submit();
  // Called with four calls parked and one task queued; the next submission comes after it, so both
  // a waiting and a late task are covered.
  end_queued_tasks(*state);
  const std::string late = submit();
  // Exactly enough for the four parked calls. A task started now would find no permit and show up
  // in inside.
  held.release(4);
  wait_slots_free();
  EXPECT_EQ(held.peak, 4);
  EXPECT_EQ(held.inside, 0) << "no call started after the end";
  for (const auto& id : {waiting, late}) EXPECT_EQ(get_task(*state, id)->status, "queued") << id;
  // The calls that return after the end record nothing.
  for (const auto& id : running) {
    EXPECT_EQ(get_task(*state, id)->status, "running") << id;
    EXPECT_FALSE(fs::exists(images_dir() / (id + "-0.png"))) << id;
  }
  // The next start-up reads them all as cut off by the exit.
  auto restarted = make_state();
  for (const auto& id : {running[0], running[3], waiting, late}) {
    const auto task = get_task(*restarted, id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, "failed");
    EXPECT_EQ(task->error, kRestartError);
  }
}

TEST_F(WorkerTest, ACallEndingAfterTheExitKeepsTheNextStartsFile) {
  held.answer = std::vector<ChannelImage>{{test_support::png_bytes(), "image/png", ""}};
  const std::string id = submit("退出时还在生成");
  ASSERT_TRUE(held.wait_inside(1));
  end_queued_tasks(*state);
  // The application started again meanwhile: it marked the task interrupted,
  // and the user made another one there.
  auto next = make_state();
  ImagenTask made;
  made.id = "made-after-restart";
  made.prompt = "重启后新建";
  made.status = "succeeded";
  {
    std::lock_guard lock(next->task_mu);
    next->tasks.push_back(made);
  }
  save_and_report(*next);
  const std::string kept = kovra::test::read_file(tasks_file());
  // Makes sure the new task really is in the text compared below.
  ASSERT_NE(kept.find("重启后新建"), std::string::npos);

  held.release();
  wait_slots_free();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(kovra::test::read_file(tasks_file()), kept);
  EXPECT_FALSE(fs::exists(images_dir() / (id + "-0.png")));
  EXPECT_EQ(get_task(*next, id)->error, kRestartError);
}

// The exit does not wait for a provider that never answers: the request in
// flight is dropped and not tried again, and the task stays running in the
// file for the next start.
TEST_F(WorkerTest, TheExitDropsTheRequestInFlight) {
  // Replaces the held channel with the real request code, before the submission that uses it.
  channel_call() = call_images_api;
  provider.route("POST /v1/images/generations", kovra::test::silent_response());
  const std::string id = submit("退出时上游还没回答");
  // The exit must come while the request is open, not before it is sent.
  ASSERT_TRUE(provider.wait_for_requests(1));
  end_queued_tasks(*state);
  EXPECT_TRUE(provider.wait_for_dropped(1));
  wait_slots_free();
  EXPECT_EQ(provider.request_count(), 1u);
  EXPECT_EQ(get_task(*state, id)->status, "running");
  EXPECT_EQ(get_task(*make_state(), id)->error, kRestartError);
}

TEST_F(WorkerTest, RestartConvertsWhatAWorkerLeftRunning) {
  const std::string id = submit();
  ASSERT_TRUE(held.wait_inside(1));
  // The file as a process that stopped here left it.
  const std::string left = kovra::test::read_file(tasks_file());
  ASSERT_NE(left.find("\"running\""), std::string::npos);
  held.release();
  // The run is brought to its end before the old text goes back, as its own save would replace
  // that text.
  wait_final(id);
  kovra::test::write_file(tasks_file(), left);
  auto restarted = make_state();
  auto task = get_task(*restarted, id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "failed");
  // Spelled out rather than taken from kRestartError, so a change of the wording shows here.
  EXPECT_EQ(task->error, "应用重启导致生成中断");
}

}  // namespace
}  // namespace kovra::imagen
