// A fixture HOME for the session records: ~/.gemini/antigravity-cli (and
// antigravity) with a conversation_summaries.db, transcripts, conversation
// files and brain folders, and the data folder under XDG_CONFIG_HOME.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test {

// One row to write; an unset optional becomes NULL. Designated initializers must follow this field
// order, so moving a field breaks the tests that name several.
struct SummaryRow {
  std::string id;
  std::optional<std::string> title{};
  std::optional<std::string> workspace_uris{};  // JSON text; none is NULL
  std::optional<std::string> last_modified{};
  std::optional<int> nesting_depth{};
  std::optional<std::string> parent{};
  std::optional<std::string> app_data_dir{};
  std::optional<std::string> preview{};
};

// Base for tests that need a home of their own. A derived SetUp must call this one first, since
// the paths and both environment variables come from it. The writers are public and static, so a
// test with another base class can use them on its own folder.
class RecordsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<ScopedEnv>("HOME", dir_.path().string());
    config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    // Both tool folders exist from the start, but data() does not; a test that needs it there
    // creates it.
    std::filesystem::create_directories(cli());
    std::filesystem::create_directories(app());
  }

  std::filesystem::path home() const { return dir_.path(); }
  std::filesystem::path cli() const { return dir_.path() / ".gemini" / "antigravity-cli"; }
  std::filesystem::path app() const { return dir_.path() / ".gemini" / "antigravity"; }
  std::filesystem::path data() const { return dir_.path() / "config" / "kovra"; }

  // A project folder below HOME and its file:// URI list.
  std::string project(const std::string& name) const {
    auto p = dir_.path() / "work" / name;
    std::filesystem::create_directories(p);
    return p.string();
  }
  static std::string uris(const std::vector<std::string>& folders) {
    // Starts as an explicit array so that an empty list dumps as [] and not as null.
    nlohmann::json a = nlohmann::json::array();
    // The path is appended without percent-encoding, so folder names should need none.
    for (const auto& f : folders) a.push_back("file://" + f);
    return a.dump();
  }

 public:
  // Writes the summaries table of a data folder, replacing what was there.
  static void write_summaries(const std::filesystem::path& root, const std::vector<SummaryRow>& rows) {
    // Returns void because the ASSERT macros need it. A failure here ends only this function, and
    // the calling test goes on unless it checks for it.
    std::filesystem::create_directories(root);
    std::filesystem::remove(root / "conversation_summaries.db");
    auto db = core::sqlite::Database::open((root / "conversation_summaries.db").string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(
        db->exec("CREATE TABLE conversation_summaries (conversation_id TEXT PRIMARY KEY, title TEXT, "
                 "preview TEXT, last_modified_time TEXT, workspace_uris TEXT, app_data_dir TEXT, "
                 "nesting_depth INTEGER, parent_conversation_id TEXT)"));
    for (const auto& r : rows) {
      // A new statement for each row, so neither a reset nor leftover bindings have to be
      // considered.
      auto st = db->prepare("INSERT INTO conversation_summaries VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      ASSERT_TRUE(st);
      auto text = [&](int i, const std::optional<std::string>& v) {
        if (v)
          (void)st->bind(i, std::string_view(*v));
        else
          (void)st->bind(i, nullptr);
      };
      (void)st->bind(1, std::string_view(r.id));
      // The numbers follow the columns of CREATE TABLE, not the fields of SummaryRow: preview is
      // column 3 here but the last field there.
      text(2, r.title);
      text(3, r.preview);
      text(4, r.last_modified);
      text(5, r.workspace_uris);
      text(6, r.app_data_dir);
      if (r.nesting_depth)
        (void)st->bind(7, *r.nesting_depth);
      else
        (void)st->bind(7, nullptr);
      text(8, r.parent);
      ASSERT_TRUE(st->step());
    }
  }

  // Writes a transcript from step objects (one line each, LF-terminated) or raw text.
  static std::filesystem::path write_transcript(const std::filesystem::path& root, const std::string& id,
                                                const std::string& raw) {
    // For the id "own" this is brain/own/.system_generated/logs/transcript.jsonl below `root`. The
    // readers' tests depend on this layout.
    auto p = root / "brain" / id / ".system_generated" / "logs" / "transcript.jsonl";
    std::filesystem::create_directories(p.parent_path());
    write_file(p, raw);
    return p;
  }
  // A transcript of gigabytes that costs no disk: `before`, a hole of 1.5 GiB
  // (one line of NUL bytes), then `after` on the lines that follow.
  static std::filesystem::path write_huge_transcript(const std::filesystem::path& root, const std::string& id,
                                                     const std::string& before, const std::string& after) {
    const auto p = write_transcript(root, id, before);
    // Growing the file leaves a range that reads as zeros: 3 << 29 is 1,610,612,736 bytes.
    // `before` should end with a newline, or its last line runs on into the hole.
    std::filesystem::resize_file(p, std::filesystem::file_size(p) + (std::uintmax_t{3} << 29));
    std::ofstream out(p, std::ios::binary | std::ios::app);
    // The newline ends the line of NUL bytes; without it the first line of `after` would be part
    // of that line.
    out << "\n" << after;
    return p;
  }
  static std::string lines(const std::vector<nlohmann::json>& steps) {
    std::string out;
    for (const auto& s : steps) out += s.dump() + "\n";
    return out;
  }
  // Wraps the text in the tag that extract_user_request takes off again, so tests compare with the
  // bare text. The step has no created_at.
  static nlohmann::json user(const std::string& text) {
    return {
        {"source", "USER_EXPLICIT"}, {"type", "USER_INPUT"}, {"content", "<USER_REQUEST>" + text + "</USER_REQUEST>"}};
  }
  static nlohmann::json reply(const std::string& text, const std::string& model = "gemini-x") {
    return {{"source", "MODEL"}, {"type", "PLANNER_RESPONSE"}, {"content", text}, {"model", model}};
  }

 protected:
  // The file holds a single byte, so it suits tests of its presence, not of its contents.
  void resumable(const std::string& id) const {
    std::filesystem::create_directories(cli() / "conversations");
    write_file(cli() / "conversations" / (id + ".pb"), "x");
  }

 private:
  // Declared before the environment guards, so it is destroyed after them and the folder outlives
  // the variables that point to it.
  TempDir dir_;
  std::unique_ptr<ScopedEnv> home_, config_;
};

}  // namespace kovra::test
