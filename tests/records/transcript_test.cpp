/*
 * Tests the parsing of transcripts from the single text up to whole files. Tables cover
 * timestamps, tool call summaries and the extraction of a user's request. The file tests write
 * transcripts into a temporary home and read them through two readers, one for the first request
 * and one for the current turn. Each reader has a form for a known path and an `_of` form for a
 * reported path, which also checks where the file lies.
 */
#include "sessions/transcript.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/text.hpp"
#include "records/records_fixture.hpp"

namespace kovra::sessions {
namespace {

using nlohmann::json;

TEST(Timestamps, Table) {
  // Offsets are subtracted: 01:00 at +01:00 is midnight UTC, 86,400,000 ms. Fractions are cut to
  // milliseconds, so 1.123456 s gives 1123. The day is not checked against its month: 30 February
  // counts as 31 + 29 days after 1 January. Times before 1970 become 0.
  struct Case {
    const char* text;
    // No value means the text is refused, as with month 13, a one-digit month, an offset of one or
    // three digits, or a digit outside ASCII.
    std::optional<int64_t> ms;
  } cases[] = {
      {"1970-01-02T00:00:00Z", 86'400'000},          {"1970-01-02 01:00:00+01:00", 86'400'000},
      {"1970-01-02T01:00:00+0100", 86'400'000},      {"1970-01-02T01:00:00+01", 86'400'000},
      {"1970-01-01T23:00:00-01:00", 86'400'000},     {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01T00:00:01.123456Z", 1123},         {"1970-01-01T00:00:01.Z", 1000},
      {"1970-01-02T00:00:00 UTC", 86'400'000},       {"1970-02-30T00:00:00Z", (31 + 29) * 86'400'000LL},
      {"2025-03-01T08:05:09Z", 1'740'816'309'000},   {"1969-12-31T23:59:59Z", 0},
      {"1970-01-02T00:00:00+1", std::nullopt},       {"1970-01-02T00:00:00+123", std::nullopt},
      {"1970-13-01T00:00:00Z", std::nullopt},        {"1970-1-01T00:00:00Z", std::nullopt},
      {"1970-01-01T00:00:0\xd9\xa1Z", std::nullopt}, {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp_ms(c.text), c.ms) << c.text;
}

kovra::json::Node node(const nlohmann::json& j) {
  return *kovra::json::parse(j.dump());
}

TEST(ToolCallSummaryTable, FirstPresentKeyDecides) {
  // CommandLine is present but no string, which gives an empty summary; Path is not tried in its
  // place.
  EXPECT_EQ(tool_call_summary(node({{"CommandLine", 3}, {"Path", "a"}})), "");
  EXPECT_EQ(tool_call_summary(node({{"pattern", "TODO"}})), "TODO");
  EXPECT_EQ(tool_call_summary(node({{"other", "x"}})), "");
  EXPECT_EQ(tool_call_summary(node("text")), "");
  std::string long_cmd;
  // 40 times five characters make 200, well over the 80 that are kept, and each newline must turn
  // into a space.
  for (int i = 0; i < 40; ++i) long_cmd += "word\n";
  const std::string got = tool_call_summary(node({{"command", long_cmd}}));
  EXPECT_EQ(got.size(), 80u);
  EXPECT_EQ(got.find('\n'), std::string::npos);
  EXPECT_EQ(got.substr(0, 10), "word word ");
}

TEST(UserRequest, Table) {
  // Several request blocks are joined by a newline and the text between them is dropped. An
  // unclosed block runs to the end. A system tag empties the result only at the start; later in
  // the text it is ordinary content.
  struct Case {
    std::string content, request;
  } cases[] = {
      {"<USER_REQUEST>\n fix the build</USER_REQUEST><ADDITIONAL_METADATA>x</ADDITIONAL_METADATA>", "fix the build"},
      {"<USER_REQUEST>one</USER_REQUEST> mid <USER_REQUEST>two</USER_REQUEST>", "one\ntwo"},
      {"<USER_REQUEST>open ended", "open ended"},
      {"<SYSTEM_MESSAGE>hi", ""},
      {"<system-reminder>x</system-reminder>", ""},
      {"hello <SYSTEM_MESSAGE> later", "hello <SYSTEM_MESSAGE> later"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_user_request(c.content), c.request) << c.content;
}

class TranscriptFiles : public test::RecordsHome {};

TEST_F(TranscriptFiles, FirstRequestSkipsSystemBlocks) {
  // The first step comes from the user but holds only a system block, so its request is empty and
  // the search has to go on to the third step.
  auto p = write_transcript(cli(), "t",
                            lines({{{"source", "USER_EXPLICIT"}, {"content", "<SYSTEM_MESSAGE>x"}},
                                   reply("hi"),
                                   user("  second\n  request ")}));
  EXPECT_EQ(first_user_request(p), "second request");
  EXPECT_EQ(first_user_request_of(p.string()), "second request");
  EXPECT_FALSE(first_user_request(cli() / "missing"));
}

TEST_F(TranscriptFiles, CurrentTurn) {
  // CRLF, a non-JSON line and an unterminated last line.
  auto p = write_transcript(
      cli(), "t",
      user("first").dump() + "\r\n" + reply("A", "model-a").dump() + "\r\nnot json\n" + user("second").dump() + "\r\n" +
          json{{"source", "MODEL"}, {"type", "GENERIC"}, {"content", "generic"}, {"model", "g"}}.dump() + "\n" +
          json{{"type", "PLANNER_RESPONSE"}, {"thinking", "hmm"}}.dump() + "\n" + reply("B  reply", "model-b").dump() +
          "\n{\"source\":");
  auto info = read_hook_transcript(p);
  ASSERT_TRUE(info);
  // The last reply decides text and model, while `thinking` comes from an earlier step of the turn
  // that has neither a source nor a model. The non-JSON line and the half-written last line do not
  // stop the reading.
  EXPECT_EQ(info->content, "B reply");
  EXPECT_EQ(info->model, "model-b");
  EXPECT_TRUE(info->thinking);

  // A model name alone is enough for a result, with empty text; thinking alone, as in the last
  // case here, is not.
  auto model_only = write_transcript(cli(), "m", lines({{{"source", "MODEL"}, {"model", "m1"}}}));
  info = read_hook_transcript(model_only);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->model, "m1");
  EXPECT_EQ(info->content, "");
  EXPECT_FALSE(info->thinking);

  auto thinking_only = write_transcript(cli(), "k", lines({{{"type", "PLANNER_RESPONSE"}, {"thinking", "x"}}}));
  EXPECT_FALSE(read_hook_transcript(thinking_only));
}

TEST_F(TranscriptFiles, CurrentTurnReadsOnlyTheTail) {
  std::string big = lines({reply("old", "far-model")});
  // The blanks push the old reply out of the part that is read. No user step lies between the two
  // replies, so only the distance explains the empty model below.
  big += std::string(100'000, ' ') + "\n";
  big += lines({{{"source", "MODEL"}, {"content", "near"}}});
  auto p = write_transcript(cli(), "big", big);
  auto info = read_hook_transcript(p);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->content, "near");
  EXPECT_EQ(info->model, "");
}

// Paths that a coding tool reports are read only when they name a regular
// file inside its data folders; nothing here may wait on a FIFO or a device.
TEST_F(TranscriptFiles, ReportedPathsAreReadOnlyInsideTheDataFolders) {
  const std::string text = lines({user("rename it"), reply("Renamed.", "model-r")});
  const auto cli_file = write_transcript(cli(), "c", text);
  const auto app_file = write_transcript(app(), "a", text);
  const auto outside = home() / "elsewhere" / "transcript.jsonl";
  test::write_file(outside, text);
  const auto logs = write_transcript(cli(), "links", text).parent_path();
  std::filesystem::create_symlink(outside, logs / "to-outside.jsonl");
  // Leads to a valid transcript and is refused all the same: a link is not followed, wherever it
  // points.
  std::filesystem::create_symlink(cli_file, logs / "to-inside.jsonl");
  std::filesystem::create_symlink("/dev/zero", logs / "to-zero.jsonl");
  // Here the link is a folder in the middle of the path, so checking only the last component would
  // not notice it.
  std::filesystem::create_symlink(outside.parent_path(), cli() / "brain" / "linked-folder");
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends,
  // so a reader that tried either would hang the test.
  ASSERT_EQ(::mkfifo((logs / "fifo.jsonl").c_str(), 0600), 0);

  // The path with ".." begins with the data folder's name but resolves to home/elsewhere, so
  // comparing prefixes of the raw text would accept it.
  struct Case {
    std::string path;
    bool read;
  } cases[] = {
      {cli_file.string(), true},
      {app_file.string(), true},
      {outside.string(), false},
      {(cli() / ".." / ".." / "elsewhere" / "transcript.jsonl").string(), false},
      {(logs / "to-outside.jsonl").string(), false},
      {(logs / "to-inside.jsonl").string(), false},
      {(logs / "to-zero.jsonl").string(), false},
      {(cli() / "brain" / "linked-folder" / "transcript.jsonl").string(), false},
      {(logs / "fifo.jsonl").string(), false},
      {"/dev/zero", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto turn = read_hook_transcript_of(c.path);
    EXPECT_EQ(turn.has_value(), c.read) << c.path;
    if (turn) {
      EXPECT_EQ(turn->content, "Renamed.") << c.path;
    }
    // Both `_of` readers must take the same decision for each path.
    EXPECT_EQ(first_user_request_of(c.path), c.read ? std::optional<std::string>("rename it") : std::nullopt) << c.path;
  }
}

// The readers of a known path refuse what is not a regular file at once.
TEST_F(TranscriptFiles, ReadersNeverWaitOnAFifoOrDevice) {
  // The empty transcript is written only to get the logs folder.
  const auto logs = write_transcript(cli(), "f", "").parent_path();
  ASSERT_EQ(::mkfifo((logs / "fifo.jsonl").c_str(), 0600), 0);
  for (const std::filesystem::path& p : {logs / "fifo.jsonl", std::filesystem::path("/dev/zero")}) {
    // These forms are handed the path directly, so the refusal has to come from the kind of file,
    // not from its place.
    EXPECT_FALSE(read_hook_transcript(p)) << p;
    EXPECT_FALSE(first_user_request(p)) << p;
  }
}

TEST(Lowering, CharacterForCharacter) {
  // Each character is mapped by itself: the last sigma becomes σ and not the word-final ς, and ß
  // stays one character.
  EXPECT_EQ(core::lower_unicode("ÀBÇ Straße ΣΑΣ"), "àbç straße σασ");
  // The ideographic space U+3000 counts as white space, like tab and newline.
  EXPECT_EQ(collapse_white_space("  a\t\u3000b\n "), "a b");
}

}  // namespace
}  // namespace kovra::sessions
