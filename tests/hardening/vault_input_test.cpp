// Transcripts far larger than any conversation: a search's synchronisation
// keeps its time budget inside one huge file, and a huge line never goes
// into the vault whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "records/records_fixture.hpp"
#include "vault/db.hpp"
#include "vault/search.hpp"
#include "vault/sync.hpp"

namespace kovra::vault {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class VaultInput : public test::RecordsHome {
 protected:
  void SetUp() override {
    RecordsHome::SetUp();
    proj = project("app");
    write_summaries(cli(), {{.id = "big", .title = "Big", .workspace_uris = uris({proj})}});
    path = write_transcript(cli(), "big", "");
    core = open_core(data() / "vault.db");
    ASSERT_TRUE(core->db);
  }
  void TearDown() override {
    core.reset();
    fs::remove(path);
  }

  // `head`, then `block` repeated until the file holds `bytes`, then `tail`.
  void fill(const std::string& head, const std::string& block, int64_t bytes, const std::string& tail = {}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    for (int64_t at = static_cast<int64_t>(head.size()); at < bytes; at += static_cast<int64_t>(block.size()))
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  int64_t scalar(const std::string& sql) {
    auto st = core->db->prepare(sql);
    if (!st || !st->step()) return -1;
    return st->column_int64(0).value_or(-1);
  }

  std::string proj;
  fs::path path;
  std::shared_ptr<VaultCore> core;
};

// What vault_search does: a pass of 1500 ms, then the query. The pass's
// clock moves a millisecond each time it is read, so the budget runs out
// within the file however fast the machine reads it.
TEST_F(VaultInput, ASearchOverAHugeTranscriptStopsOnItsBudget) {
  auto ticks = std::make_shared<std::chrono::steady_clock::time_point>();
  core->now = [ticks] { return *ticks += milliseconds(1); };
  std::string block;
  for (int i = 0; block.size() < (size_t{1} << 20); ++i)
    block += lines({user("please look at the parser " + std::to_string(i) + " and the build cache"),
                    reply("the parser " + std::to_string(i) + " reads every token of the build log once")});
  fill(lines({user("the first needle")}), block, int64_t{64} << 20, lines({user("the last needle")}));
  const auto size = static_cast<int64_t>(fs::file_size(path));
  ASSERT_GE(size, int64_t{64} << 20);

  const milliseconds budget(1500);
  sync_project(*core, {{proj}, false, core->purge_epoch.load()}, budget);
  EXPECT_EQ(search_messages(*core, proj, "first needle", 80).size(), 1u);
  EXPECT_TRUE(search_messages(*core, proj, "last needle", 80).empty());

  // What was read is kept; the next search goes on from there.
  const int64_t first = scalar("SELECT indexed_bytes FROM vault_files");
  EXPECT_GT(first, 0);
  EXPECT_LT(first, size);
  sync_project(*core, {{proj}, false, core->purge_epoch.load()}, budget);
  const int64_t second = scalar("SELECT indexed_bytes FROM vault_files");
  EXPECT_GT(second, first);
  EXPECT_LT(second, size);
  EXPECT_EQ(search_messages(*core, proj, "first needle", 80).size(), 1u);
}

TEST_F(VaultInput, A200MiBLineIsPassedOverWithoutBeingHeld) {
  const std::string head = R"({"source":"MODEL","type":"PLANNER_RESPONSE","content":"huge )";
  fill(head, std::string(size_t{1} << 20, 'z'), int64_t{200} << 20);
  {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_TRUE(f);
    const std::string rest = "\"}\n" + lines({user("after the huge line")});
    std::fwrite(rest.data(), 1, rest.size(), f);
    std::fclose(f);
  }
  sync_project(*core, {{proj}, false, core->purge_epoch.load()}, milliseconds(60000));
  EXPECT_EQ(scalar("SELECT count(*) FROM vault_fts"), 1);
  EXPECT_EQ(scalar("SELECT max(length(text)) FROM vault_fts"), 19);
  EXPECT_EQ(scalar("SELECT indexed_bytes = size FROM vault_files"), 1);
  EXPECT_EQ(search_messages(*core, proj, "after the huge", 80).size(), 1u);
  EXPECT_TRUE(search_messages(*core, proj, "huge zzz", 80).empty());
}

}  // namespace
}  // namespace kovra::vault
