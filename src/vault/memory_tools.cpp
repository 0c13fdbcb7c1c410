/*
 * Answers the engineering tools from saved lessons, CLI conversations, review episodes and the
 * project's Markdown files. The Markdown check is handed on at once; the other two tools share the
 * steps that resolve the project folder, validate the query and search the saved lessons. After
 * that, the history tool returns those lessons beside recent message hits, while the proposal tool
 * builds candidates from review episodes and uses the lessons only to leave out repeats. Stores
 * that cannot be opened count as empty rather than as errors.
 */
#include "vault/memory_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "app/paths.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"
#include "git/roots.hpp"
#include "platform/digest.hpp"
#include "sessions/data.hpp"
#include "sessions/transcript.hpp"
#include "vault/lesson_text.hpp"
#include "vault/search.hpp"

namespace kovra::vault {

namespace fs = std::filesystem;
using core::sqlite::Statement;

namespace {

std::string string_arg(const json::Node& args, std::string_view key) {
  return std::string(sessions::string_member(args, key));
}

json::Json schema(std::string_view property) {
  return {{"type", "object"},
          {"properties", {{std::string(property), {{"type", "string"}}}}},
          {"required", json::Json::array({std::string(property)})}};
}

}  // namespace

// The names and the property of each schema must match what engineering_memory_tool compares and
// reads from its arguments.
json::Json memory_tool_descriptors() {
  return json::Json::array(
      {{{"name", "engineering_history"},
        {"description", "检索当前项目已确认经验与单项目 CLI 会话中的用户、助手片段。"},
        {"inputSchema", schema("query")}},
       {{"name", "engineering_candidate_lessons"},
        {"description", "按当前项目会话检索命中的主题提议经验。候选不含原始日志，入库须在桌面确认。"},
        {"inputSchema", schema("query")}},
       {{"name", "engineering_check_markdown"},
        {"description",
         "核对指定项目 Markdown 内的本地 Markdown "
         "链接、标题或行号，以及反引号标注的项目相对源码路径::符号。区分过期和无法确认。"},
        {"inputSchema", schema("path")}}});
}

// The path's bytes are hashed as they stand, so "/a/b" and "/a/b/" give different keys. Pass the
// same canonical form each time.
Result<std::string> review_project_key(const fs::path& path) {
  if (!core::is_valid_utf8(path.native())) return fail("项目路径格式无法识别");
  return platform::sha256_hex(path.native());
}

// The pointer is set even when the open fails; callers must test `db` inside it, as search_lessons
// does.
std::shared_ptr<VaultCore> open_vault(const fs::path& data_dir) {
  auto core = std::make_shared<VaultCore>();
  auto db = core::sqlite::Database::open((data_dir / "vault.db").string(), {.mode = core::sqlite::OpenMode::read_only});
  if (db) core->db.emplace(std::move(*db));
  return core;
}

// Failures are not reported: without a connection or a statement the list is empty, and a failing
// step ends it with the rows read so far.
std::vector<std::string> search_lessons(VaultCore& core, const std::string& project, const std::string& query) {
  std::vector<std::string> out;
  std::lock_guard lock(core.mu);
  if (!core.db) return out;
  auto st = core.db->prepare(
      "SELECT lesson FROM engineering_lessons WHERE project = ?1 AND instr(lesson, ?2) > 0\n"
      "             ORDER BY saved_ms DESC, lesson LIMIT ?3");
  if (!st) return out;
  (void)st->bind(1, std::string_view(project));
  (void)st->bind(2, std::string_view(query));
  (void)st->bind(3, 20);
  for (;;) {
    auto step = st->step();
    if (!step || *step == Statement::Step::done) break;
    if (auto t = st->column_text(0)) out.push_back(std::move(*t));
  }
  return out;
}

// Separators are normalized before the folder is compared, and the set merges an id found under
// several data roots.
std::set<std::string> cli_session_ids(const std::string& folder) {
  std::set<std::string> ids;
  const std::string key = app::normalize_path_separators(folder);
  for (const auto& root : sessions::agy_data_roots(false))
    for (auto& row : sessions::read_conversation_summaries(root.path, key, true)) ids.insert(row.conversation_id);
  return ids;
}

// Only the newest 120 episodes of the key are looked at and at most 10 lessons come out, so an
// older match is not found. Rows that cannot be used are skipped without an error.
std::vector<CandidateLesson> failure_experiences(core::sqlite::Database* review, const std::string& key,
                                                 std::string_view query, const std::vector<std::string>& lessons,
                                                 const AssetGuard& guard) {
  std::vector<CandidateLesson> out;
  if (!review) return out;
  const std::string needle = core::ascii_lower(core::trim_unicode_space(query));
  auto st = review->prepare(
      "SELECT id, stage, feedback, human_verdict, reason FROM episodes\n"
      "         WHERE project_key = ?1 ORDER BY created_at DESC LIMIT 120");
  if (!st) return out;
  (void)st->bind(1, std::string_view(key));
  std::set<std::string> lines_taken;
  while (out.size() < 10) {
    auto step = st->step();
    if (!step || *step == Statement::Step::done) break;
    auto id = st->column_text(0), stage = st->column_text(1), feedback = st->column_text(2);
    if (!id || !stage || !feedback) continue;
    // NULL is a valid state for both columns and leaves the optional empty; only a value that
    // cannot be read skips the episode.
    std::optional<std::string> verdict, reason;
    if (!st->column_is_null(3)) {
      auto v = st->column_text(3);
      if (!v) continue;
      verdict = *v;
    }
    if (!st->column_is_null(4)) {
      auto r = st->column_text(4);
      if (!r) continue;
      reason = *r;
    }
    // The reason wins over the feedback unless it is NULL or blank.
    std::string text(reason && !core::trim_unicode_space(*reason).empty() ? core::trim_unicode_space(*reason)
                                                                          : core::trim_unicode_space(*feedback));
    if (text.empty()) continue;
    // An empty needle lets each episode through. Otherwise it may match the stage as well as the
    // text, and anywhere in the text, though only one line goes into the lesson.
    if (!needle.empty() && core::ascii_lower(*stage + " " + text).find(needle) == std::string::npos) continue;
    auto masked = check_lesson_text(text);
    if (!masked) continue;
    std::string line;
    size_t at = 0;
    // Takes the first line that is neither empty nor kMaskedLine. If line one is kMaskedLine and
    // line two is "retry\r", the result is "retry".
    while (at <= masked->size()) {
      size_t end = masked->find('\n', at);
      if (end == std::string::npos) end = masked->size();
      std::string_view l(masked->data() + at, end - at);
      if (l.ends_with('\r')) l.remove_suffix(1);
      if (!l.empty() && l != kMaskedLine) {
        line = std::string(l);
        break;
      }
      at = end + 1;
    }
    if (line.empty()) continue;
    line = core::first_chars(sessions::collapse_white_space(line), 160);
    // An empty optional equals no string, so an episode without a verdict gets the third label, as
    // does one with some other verdict.
    const char* label = verdict == "approved" ? "通过经验" : verdict == "rejected" ? "退回经验" : "失败经验";
    // Episode 7 with verdict "rejected" and line "retry" gives "[退回经验] retry（依据 episode:7）".
    std::string lesson = fmt::format("[{}] {}（依据 episode:{}）", label, line, *id);
    if (guard && !guard(lesson)) continue;
    if (std::find(lessons.begin(), lessons.end(), lesson) != lessons.end()) continue;
    // Compares the line without label and id, so episodes with the same line give one lesson, the
    // newest accepted one. Inserting after the guard keeps a refused lesson from blocking a later
    // episode.
    if (!lines_taken.insert(line).second) continue;
    // The id is the list's size before the push, so ids run 0, 1, 2 without gaps despite skipped
    // episodes.
    out.push_back({out.size(), std::move(lesson), "episode:" + *id});
  }
  return out;
}

std::optional<Result<json::Json>> engineering_memory_tool(std::string_view name, const json::Node& args,
                                                          const fs::path& project_root,
                                                          const MemoryToolContext& context) {
  if (name == "engineering_check_markdown")
    return check_markdown_document(project_root, string_arg(args, "path"), context.definitions);
  if (name != "engineering_history" && name != "engineering_candidate_lessons") return std::nullopt;
  return [&]() -> Result<json::Json> {
    const fs::path folder = KOVRA_TRY(git::canonical_work_dir(project_root));
    // Lessons and review episodes are looked up under the main project, so its worktrees share
    // them; messages are searched under both folders.
    const fs::path main = git::main_project_of_worktree(folder);
    const std::string main_text = KOVRA_TRY(git::path_to_plain_string(main));
    const std::string folder_text = KOVRA_TRY(git::path_to_plain_string(folder));
    const std::string query(core::trim_unicode_space(string_arg(args, "query")));
    // The limit counts characters after trimming, not bytes, so 128 Chinese characters still pass.
    if (query.empty() || core::char_count(query) > 128) return fail("请输入 1 至 128 字的检索词");
    auto vault = open_vault(context.data_dir);
    const auto lessons = search_lessons(*vault, main_text, query);
    if (name == "engineering_history") {
      std::vector<VaultHit> kept;
      std::vector<std::string> folders{main_text};
      // In the main project both texts are equal, and searching twice would list each hit twice.
      if (folder_text != main_text) folders.push_back(folder_text);
      for (const std::string& text : folders) {
        const auto ids = cli_session_ids(text);
        for (auto& hit : search_messages(*vault, text, query, 60))
          if (ids.contains(hit.sessionId) && (hit.role == "user" || hit.role == "assistant"))
            kept.push_back(std::move(hit));
      }
      // Sorting before the cut keeps the 12 newest hits across both folders. Hits with equal times
      // stay in search order, the main project's first.
      std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.tsMs > b.tsMs; });
      if (kept.size() > 12) kept.resize(12);
      json::Json out = json::Json::object();
      out["lessons"] = lessons;
      out["history"] = hits_to_json(kept);
      return out;
    }
    std::optional<core::sqlite::Database> review;
    std::error_code ec;
    // The error_code overload does not throw; a failed test counts as no file. Without a review
    // database the candidate list is empty.
    if (fs::exists(context.data_dir / "review.sqlite", ec)) {
      auto db = core::sqlite::Database::open((context.data_dir / "review.sqlite").string(),
                                             {.mode = core::sqlite::OpenMode::read_write});
      if (db) review.emplace(std::move(*db));
    }
    const std::string key = KOVRA_TRY(review_project_key(main));
    auto candidates = failure_experiences(review ? &*review : nullptr, key, query, lessons, context.guard);
    return json::write(candidates, json::Context{});
  }();
}

}  // namespace kovra::vault
