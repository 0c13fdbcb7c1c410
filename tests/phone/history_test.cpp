/*
 * Writes summaries and transcripts into a temporary records home and checks what the phone gets
 * back from them. Listing and message requests take the wire form: a JSON frame is parsed, served,
 * and its single reply taken from the outbox. The limits on length, memory, ids and encoding are
 * checked on history::read_messages directly. The fixture's outbox is shared by all requests of a
 * test and emptied after each one.
 */
#include "mobile_services/history.hpp"

#include <gtest/gtest.h>

#include "records/records_fixture.hpp"
#include "support/measured_child.hpp"

namespace kovra::mobile {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PhoneHistory : public test::RecordsHome {
 protected:
  std::vector<json> sent() {
    std::vector<json> out;
    for (auto& m : outbox->take_all().first) out.push_back(json::parse(m.payload));
    return out;
  }
  // The type tag goes into a copy of the fields, and the text passes through the real parser.
  // Whatever is not ListSessions is served as history, so just those two kinds may be passed.
  json request(MsgKind kind, const json& fields) {
    json frame = fields;
    frame["type"] = std::string(tag_of(kind));
    auto msg = client_msg_from_json(frame.dump());
    EXPECT_TRUE(msg) << (msg ? "" : msg.error());
    ServiceRequest req{*msg, outbox};
    if (kind == MsgKind::ListSessions)
      serve_list_sessions(req, false);
    else
      serve_history(req);
    auto got = sent();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? json() : got[0];
  }
  // The named source and type are set last and win over the same keys in extra.
  static json step(std::string source, std::string type, json extra = json::object()) {
    extra["source"] = std::move(source);
    extra["type"] = std::move(type);
    return extra;
  }
  OutboxPtr outbox = std::make_shared<Outbox>();
};

TEST_F(PhoneHistory, ThePhoneListsOnlyResumableConversationsWithTheirCounts) {
  const std::string proj = project("app");
  // Three rows tell the marks apart: "kept" has a transcript and can be resumed, "no-resume" has
  // just a transcript, "only-resume" just the mark. The mark alone decides what the phone sees.
  write_summaries(
      cli(),
      {{.id = "kept", .title = " Title ", .workspace_uris = uris({proj}), .last_modified = "2030-01-01T00:00:00Z"},
       {.id = "no-resume", .workspace_uris = uris({proj})},
       {.id = "only-resume", .workspace_uris = uris({proj})}});
  // Model calls: the MODEL and the SYSTEM planner steps and the MODEL step with an empty type make
  // 3. Tokens: 100 + 7 + 1 = 108; 20.5 is no integer and -3 is negative, so both are left out, not
  // rounded or subtracted.
  write_transcript(cli(), "kept",
                   lines({user("hi"),
                          step("MODEL", "PLANNER_RESPONSE",
                               {{"input_tokens", 100}, {"output_tokens", 20.5}, {"cache_read_tokens", -3}}),
                          step("MODEL", "GENERIC", {{"output_tokens", 7}}), step("SYSTEM", "PLANNER_RESPONSE"),
                          step("MODEL", "", {{"cache_creation_tokens", 1}})}));
  write_transcript(cli(), "no-resume", lines({user("x")}));
  resumable("kept");
  resumable("only-resume");

  // The desktop listing holds the row the phone never sees.
  EXPECT_EQ(history::list_sessions(proj, false).size(), 3u);

  const json reply = request(MsgKind::ListSessions, {{"projectPath", proj}});
  EXPECT_EQ(reply["type"], "sessionList");
  EXPECT_EQ(reply["projectPath"], proj);
  ASSERT_EQ(reply["sessions"].size(), 2u) << reply.dump();
  // The rows are read by position: the conversation dated 2030 comes before the one whose mtime is
  // 0.
  const json& kept = reply["sessions"][0];
  EXPECT_EQ(kept["id"], "kept");
  EXPECT_EQ(kept["title"], "Title");
  EXPECT_EQ(kept["source"], "cli");
  EXPECT_EQ(kept["resumable"], true);
  // PLANNER_RESPONSE from any source and MODEL with a non-GENERIC type count.
  EXPECT_EQ(kept["modelCallCount"], 3);
  // Only non-negative integers of MODEL steps, GENERIC ones included.
  EXPECT_EQ(kept["totalTokens"], 108);
  EXPECT_EQ(kept["empty"], false);
  EXPECT_GT(kept["size"].get<uint64_t>(), 0u);
  // Without a transcript the row stays in the list, with zero counts and a placeholder title.
  const json& bare = reply["sessions"][1];
  EXPECT_EQ(bare["id"], "only-resume");
  EXPECT_EQ(bare["size"], 0);
  EXPECT_EQ(bare["modelCallCount"], 0);
  EXPECT_EQ(bare["totalTokens"], 0);
  EXPECT_EQ(bare["empty"], true);
  EXPECT_EQ(bare["mtime"], 0);
  EXPECT_EQ(bare["title"], "（空会话）");

  // A blank project is answered with an empty list, not with silence: request() expects exactly
  // one reply.
  EXPECT_EQ(request(MsgKind::ListSessions, {{"projectPath", "  "}})["sessions"], json::array());
}

TEST_F(PhoneHistory, TheMessagesOfAConversation) {
  // The last two lines are broken on purpose: text that is not JSON and an empty line are skipped
  // without losing the messages before them.
  write_transcript(
      cli(), "c1",
      lines({user("please fix"),
             step("MODEL", "PLANNER_RESPONSE",
                  {{"content", "  On it  "},
                   {"tool_calls",
                    {{{"name", "run_command"}, {"args", {{"CommandLine", "npm test"}}}},
                     {{"input", {{"query", "foo"}}}},
                     {{"name", "view"}}}}}),
             step("MODEL", "GENERIC", {{"content", "hidden"}}),
             step("USER_EXPLICIT", "PLANNER_RESPONSE", {{"content", "<USER_REQUEST>again</USER_REQUEST>"}}),
             step("TOOL", "TOOL_RESULT", {{"content", "output"}})}) +
          "not json\n\n");
  // The project path has nothing to do with the conversation; the session id is enough to find it.
  const json reply = request(MsgKind::History, {{"projectPath", "/x"}, {"sessionId", "c1"}, {"reqId", "h1"}});
  EXPECT_EQ(reply["type"], "history");
  EXPECT_EQ(reply["reqId"], "h1");
  // One planner step gives its trimmed text first, then a message per tool call. A call shows its
  // name, two spaces and its argument; without a name it is "tool", without an argument the name
  // stands alone. The USER_EXPLICIT source makes a planner step the user's, with the request tags
  // taken off. GENERIC and TOOL_RESULT steps give nothing.
  const json want = json::parse(R"([
      {"role":"user","text":"please fix"},
      {"role":"assistant","text":"On it"},
      {"role":"tool","text":"run_command  npm test"},
      {"role":"tool","text":"tool  foo"},
      {"role":"tool","text":"view"},
      {"role":"user","text":"again"}])");
  EXPECT_EQ(reply["messages"], want);
}

TEST_F(PhoneHistory, TheLastTwelveHundredMessages) {
  std::vector<json> steps;
  for (int i = 0; i < 1500; ++i) steps.push_back(user("m" + std::to_string(i)));
  write_transcript(cli(), "long", lines(steps));
  const auto messages = history::read_messages("long");
  // Of 1500 messages the oldest 300, m0 to m299, are dropped; the rest stay oldest first.
  ASSERT_EQ(messages.size(), 1200u);
  EXPECT_EQ(messages.front().text, "m300");
  EXPECT_EQ(messages.back().text, "m1499");
}

// A transcript of gigabytes (a hole of 1.5 GiB inside one line, which costs
// no disk) is read a piece at a time, within 1 GiB of memory.
TEST_F(PhoneHistory, AHugeTranscriptIsReadAPieceAtATime) {
#ifdef KOVRA_SANITIZED
  GTEST_SKIP() << "a sanitizer reserves address space of its own; the plain build holds the limit";
#endif
  write_huge_transcript(cli(), "huge", lines({user("before the hole")}), lines({user("after the hole")}));
  // The limit applies to a child process, so the test binary itself is not held to it. 1 GiB is
  // less than the hole, so a reader that loads the whole line cannot succeed. Both messages must
  // return: the oversized line is passed over and does not end the reading.
  const auto code = test::run_in_limited_child(std::size_t{1} << 30, [] {
    const auto messages = history::read_messages("huge");
    return messages.size() == 2 && messages[0].text == "before the hole" && messages[1].text == "after the hole" ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(PhoneHistory, IdsThatAreNoPlainNameFindNothing) {
  write_transcript(cli(), "ok", lines({user("secret")}));
  // With folder "a" present, "a/../ok" is a path that can be walked on disk. Without it that case
  // could come out empty just because the folder is missing.
  fs::create_directories(cli() / "brain" / "a");
  for (const std::string id : {"", "  ", ".", "..", "../ok", "a/../ok", "a\\ok", "c:ok", "missing"})
    EXPECT_TRUE(history::read_messages(id).empty()) << id;
  // The plain id finds the message, so the empty results above come from the ids and not from an
  // unreadable transcript.
  EXPECT_EQ(history::read_messages("ok").size(), 1u);
}

TEST_F(PhoneHistory, ATranscriptThatIsNotUtf8GivesNothing) {
  // The byte 0xFF cannot occur in UTF-8. Unlike a line that is not JSON, it costs the whole
  // transcript, the good first line included.
  write_transcript(cli(), "bad", lines({user("fine")}) + "\xff\xfe\n");
  EXPECT_TRUE(history::read_messages("bad").empty());
}

}  // namespace
}  // namespace kovra::mobile
