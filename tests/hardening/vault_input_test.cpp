// Transcripts far larger than any conversation: a search's synchronisation
// keeps its time budget inside one huge file, and a huge line never goes
// into the vault whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "records/records_fixture.hpp"
#include "vault/db.hpp"
#include "vault/search.hpp"
#include "vault/sync.hpp"

namespace kovra::vault {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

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

  // `head`, then `block` repeated until the file holds `bytes`.
  void fill(const std::string& head, const std::string& block, int64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    for (int64_t at = static_cast<int64_t>(head.size()); at < bytes; at += static_cast<int64_t>(block.size()))
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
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

// What vault_search does: a pass of 1500 ms, then the query.
TEST_F(VaultInput, ASearchOverA600MiBTranscriptEndsWithinItsBudget) {
  std::string block;
  for (int i = 0; block.size() < (size_t{1} << 20); ++i)
    block += lines({user("please look at the parser " + std::to_string(i) + " and the build cache"),
                    reply("the parser " + std::to_string(i) + " reads every token of the build log once")});
  fill(lines({user("the first needle")}), block, int64_t{600} << 20);
  ASSERT_GE(static_cast<int64_t>(fs::file_size(path)), int64_t{600} << 20);

  const milliseconds budget(1500);
  const auto started = Clock::now();
  sync_project(*core, {{proj}, false, core->purge_epoch.load()}, budget);
  auto hits = search_messages(*core, proj, "first needle", 80);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  ASSERT_EQ(hits.size(), 1u);
  // The budget, one line past it, the commit of the last slice read and the
  // query; reading the whole file took half a minute.
  EXPECT_LT(took, budget + milliseconds(1500)) << took.count() << " ms";

  // What was read is kept; the next search goes on from there.
  const int64_t first = scalar("SELECT indexed_bytes FROM vault_files");
  EXPECT_GT(first, 0);
  EXPECT_LT(first, static_cast<int64_t>(fs::file_size(path)));
  sync_project(*core, {{proj}, false, core->purge_epoch.load()}, budget);
  EXPECT_GT(scalar("SELECT indexed_bytes FROM vault_files"), first);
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
