/*
 * Pins the stored text of a delivery record and the rules for reading it back. A minimal JSON text
 * is the base: tests parse it as it is, extend it with extra top-level keys, or fill in the parsed
 * record and send it through the writer and reader again. Reader errors are matched by a fragment,
 * so the wording around it may change. The last test covers the task id check that guards branch
 * names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/record.hpp"

namespace kovra::delivery {
namespace {

// Holds just the fields the reader requires. It must end with the record's closing brace, because
// with() cuts off that last character.
const std::string kMinimal =
    R"({"task":{"id":"t1","projectPath":"/p","goal":"g","stage":"queued","detail":"d"},)"
    R"("request":{"goal":"g","scope":["a"],"commands":[["npm","test"]],"autoCommit":false},)"
    R"("source":"/p","base":"abc"})";

// Reopens the object and appends the extra text as its last top-level keys, so `"repairs":256`
// lands beside "base", not inside "task".
std::string with(const std::string& extra) { return kMinimal.substr(0, kMinimal.size() - 1) + "," + extra + "}"; }

// Some unset fields are written as null, such as worktree and commit_tree, while others, such as
// group_id and dag, are left out. Stored records depend on that difference and on the key order.
TEST(RecordFormat, MinimalRecordWritesDefaultsInOrder) {
  auto r = parse_record(kMinimal);
  ASSERT_TRUE(r) << r.error();
  auto text = serialize_record(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"task":{"id":"t1","projectPath":"/p","goal":"g","stage":"queued","detail":"d",)"
            R"("worktree":null,"commit":null,"verification":null,"review":null,"scheduled":false},)"
            R"("request":{"goal":"g","scope":["a"],"commands":[["npm","test"]],"autoCommit":false,)"
            R"("codingModel":null,"reviewModel":null,"codingFallbackModel":null,"reviewFallbackModel":null},)"
            R"("source":"/p","base":"abc","implemented":false,"repairs":0,"feedback":"","commit_tree":null})");
}

TEST(RecordFormat, ReadingRules) {
  // A field with a default may be missing but not null, as implemented and feedback show. Numbers
  // must fit their type: 256 is one too many for u8, and -1 does not fit u64. In the duplicate
  // case reading stops at the second id, before the empty request is looked at.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {with(R"("dag":{"dependencies":[],"integration":false,"input":"","output":""})"), "missing field `verified`"},
      {with(R"("repairs":256)"), "u8"},
      {with(R"("implemented":null)"), "expected a boolean"},
      {with(R"("feedback":null)"), "expected a string"},
      {R"({"task":{"id":"t","id":"u","projectPath":"/p","goal":"g","stage":"s","detail":"d"},"request":{},"source":"","base":""})",
       "duplicate field `id`"},
      {R"({"task":{"id":"t","projectPath":"/p","goal":"g","stage":"s","detail":"d","durationMs":-1},)"
       R"("request":{"goal":"g","scope":[],"commands":[],"autoCommit":false},"source":"","base":""})",
       "u64"},
      {R"({"request":{"goal":"g","scope":[],"commands":[],"autoCommit":false},"source":"","base":""})",
       "missing field `task`"},
      {"[1]", "invalid type"},
      {kMinimal + " x", "line 1"},
  };
  for (const auto& [text, part] : refused) {
    auto r = parse_record(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(part), std::string::npos) << text << " -> " << r.error();
  }
  // For optional fields null means the same as missing, and an unknown key is skipped with its
  // nested value. Neither leaves a trace when the record is written again.
  auto nulls = parse_record(with(R"("dag":null,"group_id":null,"zzz":[1,{"a":2}])"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->dag);
  EXPECT_EQ(serialize_record(*nulls).value(), serialize_record(*parse_record(kMinimal)).value());
}

TEST(RecordFormat, FullRecordRoundTrips) {
  auto r = parse_record(kMinimal).value();
  r.group_id = "g1";
  r.dag = Step{{0, 2}, true, "tree-in", "", ""};
  r.task.worktree = "/w";
  r.task.implementation = "实现完成";
  r.task.scheduled = true;
  r.task.groupActive = false;
  r.task.repairs = 2;
  r.repairs = 2;
  // The largest u64. It would not survive a detour through a signed integer or a double.
  r.task.durationMs = 18446744073709551615ull;
  r.task.lastError = "失败\n\"原因\"";
  r.review_key = "rev-1";
  r.last_failure_fingerprint = "repair:x";
  r.approved_tree = "v";
  r.commit_tree = "t";
  r.feedback = "再试";
  const std::string text = serialize_record(r).value();
  // When set, group_id and dag are written ahead of task.
  EXPECT_TRUE(text.starts_with(R"({"group_id":"g1","dag":{"dependencies":[0,2],"integration":true,)"));
  EXPECT_NE(text.find(R"("lastError":"失败\n\"原因\"")"), std::string::npos) << text;
  r.evidence = {"不保存"};
  auto back = parse_record(text);
  ASSERT_TRUE(back) << back.error();
  r.evidence.clear();
  EXPECT_EQ(*back, r);
}

TEST(RecordFormat, SourceMustBeUtf8) {
  auto r = parse_record(kMinimal).value();
  // These three bytes encode a surrogate, which UTF-8 does not allow. The writer returns an error
  // instead of storing altered text.
  r.source = "/p/\xED\xA0\x80";
  auto text = serialize_record(r);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

TEST(TaskIds, BranchNeedsThirtyTwoLowerHexDigits) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(task_branch(id).value_or(""), "kovra/delivery-" + id);
  // The path-like text is also 32 characters long, so the length alone cannot refuse it; the
  // characters must be checked. The others are upper case, one too long, one too short and empty.
  for (const std::string& bad : {std::string("0123456789ABCDEF0123456789abcdef"), id + "0", id.substr(1),
                                std::string("../../../../../heads/main0000000"), std::string()}) {
    // Both functions must agree, since the id becomes part of a git branch name.
    EXPECT_FALSE(is_task_id(bad)) << bad;
    EXPECT_FALSE(task_branch(bad)) << bad;
  }
  EXPECT_TRUE(is_active_stage("committing"));
  EXPECT_FALSE(is_active_stage("waiting"));
}

}  // namespace
}  // namespace kovra::delivery
