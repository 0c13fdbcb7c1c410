// The requests answered from worker threads, when the system refuses a thread:
// each is answered with its own failure instead of an exception.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mobile/client_msg.hpp"
#include "mobile_services/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace kovra::mobile {
namespace {

namespace stdfs = std::filesystem;

// Leaves the process a little address space above what it uses: enough for
// small allocations, too little for the stack of another thread.
void refuse_new_threads() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{2} << 20);
  const rlimit low{limit, limit};
  if (::setrlimit(RLIMIT_AS, &low) != 0) ::_exit(3);
}

TEST(PhoneWorkers, ARefusedThreadIsAnsweredWithTheKindsFailure) {
#ifdef KOVRA_SANITIZED
  GTEST_SKIP() << "a sanitizer reserves address space of its own; the plain build refuses the thread";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir tmp;
  const stdfs::path proj = stdfs::canonical(tmp.path());
  test::write_file(proj / "a.txt", "a");
  const std::string file = (proj / "a.txt").string();

  struct Case {
    Msg request;
    std::string reply_type, error_member;
  };
  const std::vector<Case> cases = {
      {{{"type", "listModels"}}, "models", "error"},
      {{{"type", "optimizePrompt"}, {"raw", "idea"}, {"reqId", "o1"}}, "optimizeResult", "error"},
      {{{"type", "searchFiles"}, {"root", proj.string()}, {"query", "a"}}, "searchResults", "error"},
      {{{"type", "readFile"}, {"path", file}}, "fileError", "message"},
      {{{"type", "fsDownload"}, {"path", file}, {"reqId", "d1"}}, "dlError", "message"},
      {{{"type", "gitDiff"}, {"tabId", "t1"}, {"reqId", "g1"}}, "gitDiff", ""},
      {{{"type", "fsDelete"}, {"path", file}}, "fsError", "message"},
      {{{"type", "listQuota"}}, "quota", ""},
  };
  auto serve_all = [&] {
    MobileState state;
    state.projects = [&] { return std::vector<ProjectRef>{{"proj", proj.string()}}; };
    state.published_tabs = {{.tabId = "t1", .projectPath = proj.string()}};
    auto serve = make_serve(state, nullptr);
    refuse_new_threads();
    int failures = 0;
    for (const auto& c : cases) {
      auto msg = client_msg_from_json(dump(c.request));
      if (!msg) ::_exit(4);
      auto outbox = std::make_shared<Outbox>();
      ServiceRequest r{*msg, outbox, 1, std::make_shared<std::atomic<uint64_t>>(0), 0, std::make_shared<std::mutex>(),
                       nullptr};
      const bool served = serve(r);
      auto items = outbox->take_all().first;
      const Msg reply = items.size() == 1 ? Msg::parse(items[0].payload) : Msg();
      const bool has_error = c.reply_type == "gitDiff" ? !reply["result"]["error"].get<std::string>().empty()
                                                       : c.error_member.empty() || reply.contains(c.error_member);
      if (!served || items.size() != 1 || reply["type"] != c.reply_type || !has_error) {
        std::fprintf(stderr, "%s: %zu replies %s\n", dump(c.request).c_str(), items.size(),
                     items.empty() ? "" : items[0].payload.c_str());
        ++failures;
      }
    }
    std::fflush(stderr);
    ::_exit(failures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(serve_all(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kovra::mobile
