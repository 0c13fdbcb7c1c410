#include "vault/candidates.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/records_fixture.hpp"
#include "vault/db.hpp"
#include "vault/purge.hpp"

namespace kovra::vault {
namespace {

// One UUID in two spellings: jobs carry the upper-case one, and stored ids and texts must show the
// lower-case one.
constexpr const char* kBatch = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kCanonical = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(CandidateIds, UuidForms) {
  for (std::string text : {std::string(kBatch), fmt::format("{{{}}}", kBatch), fmt::format("urn:uuid:{}", kCanonical),
                           std::string("0f8fad5bd9cb469fa16570867728950e")})
    EXPECT_EQ(canonical_uuid(text), kCanonical) << text;
  // Refused are an empty text, one digit too few, an upper-case URN prefix, an underscore in place
  // of a hyphen, and a letter that is no hex digit.
  for (std::string text : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
                           "0f8fad5b_d9cb-469f-a165-70867728950e", "zf8fad5bd9cb469fa16570867728950e"})
    EXPECT_FALSE(canonical_uuid(text)) << text;
}

class Candidates : public test::RecordsHome {
 protected:
  void SetUp() override {
    RecordsHome::SetUp();
    core = open_core(data() / "vault.db");
    CandidateWorker::Services s;
    s.core = core;
    // The folder serves as its own key, so rows can be looked up under "/p" without a project on
    // disk.
    s.memory_key = [](const std::string& folder) { return std::optional<std::string>(folder); };
    s.registered = [this](const std::string& folder) { return folder != "/unregistered"; };
    worker = std::make_unique<CandidateWorker>(s);
  }
  // The UUID takes 36 characters and the slash one, so the kind starts at 38, as substr counts
  // from 1. rowid settles the order of rows written in the same millisecond.
  std::vector<std::string> kinds(const std::string& key = "/p") {
    std::vector<std::string> out;
    auto st = core->db->prepare(
        "SELECT substr(id, 38) FROM engineering_candidates WHERE project = ?1 ORDER BY created_ms, rowid");
    (void)st->bind(1, std::string_view(key));
    while (st->step().value_or(core::sqlite::Statement::Step::done) == core::sqlite::Statement::Step::row)
      out.push_back(st->column_text(0).value_or(""));
    return out;
  }
  // Reads memory_generation when the job is made, not when it is submitted, so a job made before a
  // purge carries the old value.
  LessonCandidateJob job(std::string verification, std::string review, bool findings = false) {
    return {"/p", kBatch, std::move(verification), std::move(review), memory_generation.load(), findings};
  }
  std::shared_ptr<VaultCore> core;
  std::unique_ptr<CandidateWorker> worker;
};

TEST_F(Candidates, KindsFollowTheBatchesHistory) {
  worker->submit(job("passed", "running"));
  worker->drain();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"scope", "passed"}));  // no failure seen: no recovered
  // The failed run adds failure and findings. The pass after it, without findings, adds recovered
  // and resolved. scope and passed exist from the first job and are not written twice.
  worker->submit(job("failed", "completed", true));
  worker->submit(job("passed", "completed", false));
  worker->submit(job("stale", "stale"));
  worker->drain();
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"scope", "passed", "failure", "findings", "recovered", "resolved", "stale"}));
  auto st = core->db->prepare("SELECT source, lesson FROM engineering_candidates WHERE id LIKE '%/recovered'");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_text(0).value_or(""), fmt::format("验收失败后通过 / 批次 {}", kCanonical));
  EXPECT_EQ(st->column_text(1).value_or(""),
            "批次 0f8fad5b 验收曾失败，修复后已通过。后续改动应先复现失败条件，再执行完整验收。");
}

TEST_F(Candidates, UnregisteredBadIdsAndPurgedMemoryWriteNothing) {
  auto unregistered = job("passed", "");
  unregistered.work_folder = "/unregistered";
  worker->submit(unregistered);
  auto bad = job("passed", "");
  bad.batch_id = "not-a-uuid";
  worker->submit(bad);
  auto old = job("failed", "");
  // This purge of the memory of "/p" makes the generation in old out of date. The job made after
  // it is written as usual.
  ASSERT_TRUE(purge_vault(*core, "/p-removed", std::string("/p")));
  worker->submit(old);  // began before the purge
  worker->drain();
  EXPECT_TRUE(kinds().empty());
  EXPECT_TRUE(kinds("/unregistered").empty());
  worker->submit(job("failed", ""));
  worker->drain();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"scope", "failure"}));
}

}  // namespace
}  // namespace kovra::vault
