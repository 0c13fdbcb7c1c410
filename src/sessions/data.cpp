/*
 * Locates and reads the conversation data kept below the ".gemini" folder in the user's home:
 * summaries in an SQLite database, transcripts and per-conversation files. Summary rows are
 * matched to a project by turning their workspace URIs into keys with workspace_uri_to_key, so the
 * project key passed in must be normalized the same way. Transcript lookups try several data
 * folders in a fixed order, and transcript_path accepts a candidate only if it resolves inside one
 * of the two known ones. Existence checks for conversations go through ConversationFiles or
 * list_conversations_in, which share one helper.
 */
#include "sessions/data.hpp"

#include <sys/stat.h>

#include <system_error>

#include "app/paths.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "platform/dirs.hpp"
#include "platform/fs.hpp"

namespace kovra::sessions {

namespace fs = std::filesystem;

namespace {

// Whether `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  // Both paths should be canonical, since links and ".." are compared as written.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The candidate when it is a file that resolves inside one of the tool's data folders.
std::optional<fs::path> inside_data_roots(const fs::path& candidate) {
  if (!is_plain_file(candidate)) return std::nullopt;
  std::error_code ec;
  // is_plain_file rules out a link as the last component only; resolving the path also covers
  // links among its parent folders.
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  for (const char* name : {"antigravity-cli", "antigravity"}) {
    // The root is resolved too, so a data folder that is itself a link still matches. A root that
    // does not exist sets `ec` and is passed over. The result is the candidate as given, not its
    // resolved form.
    const fs::path root = fs::canonical(gemini_home() / name, ec);
    if (!ec && within(real, root)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

bool in_data_roots(const fs::path& path) {
  return inside_data_roots(path).has_value();
}

fs::path gemini_home() {
  // Without a known home folder the path becomes relative to the current directory.
  return platform::home_dir().value_or(fs::path(".")) / ".gemini";
}

std::vector<DataRoot> agy_data_roots(bool merge_app_sessions) {
  const fs::path home = gemini_home();
  std::vector<DataRoot> roots{{"cli", home / "antigravity-cli"}};
  if (merge_app_sessions) roots.push_back({"app", home / "antigravity"});
  return roots;
}

bool is_plain_file(const fs::path& path) {
  // Not a link, so what lstat sees is what the path names.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
}

int64_t modified_ms(const fs::path& path) {
  struct stat st {};
  // 0 stands for a file that cannot be examined as well as for a time before 1970. Unlike
  // is_plain_file, this follows links.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::set<std::string> known_session_ids(std::string_view project_path) {
  std::set<std::string> ids;
  // Normalized like the result of workspace_uri_to_key, because the two are compared as plain
  // strings.
  const std::string key = app::normalize_path_separators(project_path);
  // The lenient reader is used here, so a database that cannot be read adds no ids and raises no
  // error.
  for (const auto& root : agy_data_roots(false))
    for (auto& row : read_conversation_summaries(root.path, key, false)) ids.insert(std::move(row.conversation_id));
  return ids;
}

// Allows 1 to 128 ASCII letters, digits, "-" and "_". With no dot or separator possible, an
// accepted id is a single path component.
bool valid_conversation_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> workspace_uri_to_key(std::string_view uri) {
  std::string_view text = core::trim_unicode_space(uri);
  if (!text.starts_with("file://")) return std::nullopt;
  text.remove_prefix(7);
  if (text.size() >= 9 && text.starts_with("localhost")) text.remove_prefix(9);
  std::string decoded = core::utf8_lossy(core::percent_decode_lenient(text));
  if (decoded.size() >= 3 && decoded[0] == '/' &&
      ((decoded[1] >= 'a' && decoded[1] <= 'z') || (decoded[1] >= 'A' && decoded[1] <= 'Z')) && decoded[2] == ':')
    decoded.erase(0, 1);
  return app::normalize_path_separators(decoded);
}

Result<std::vector<ConversationSummary>> try_read_conversation_summaries(const fs::path& data_dir,
                                                                         std::string_view project_key, bool exclusive) {
  const fs::path file = data_dir / "conversation_summaries.db";
  std::vector<ConversationSummary> out;
  std::error_code ec;
  // A missing database is an empty success, while one that fails to open is an error.
  // symlink_status does not follow links, so a dangling link gets past this test and is turned
  // away by the next.
  if (!fs::exists(fs::symlink_status(file, ec))) return out;
  if (!is_plain_file(file)) return out;
  core::sqlite::OpenOptions options;
  options.mode = core::sqlite::OpenMode::read_only;
  // The connection is used by this call alone, so SQLite's own locking between threads is not
  // needed.
  options.no_mutex = true;
  options.busy_timeout = std::chrono::milliseconds(1000);
  auto db = core::sqlite::Database::open(file.string(), options);
  if (!db) return fail(db.error());
  // Selects top-level conversations only. The defaults replace NULLs, and a row without workspace
  // URIs gets '[]', which can match no project.
  auto stmt = db->prepare(
      "SELECT conversation_id, COALESCE(title, ''), COALESCE(preview, ''), COALESCE(last_modified_time, ''), "
      "COALESCE(workspace_uris, '[]'), COALESCE(app_data_dir, '') FROM conversation_summaries "
      "WHERE COALESCE(nesting_depth, 0) = 0 AND COALESCE(parent_conversation_id, '') = ''");
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(step.error());
    if (*step == core::sqlite::Statement::Step::done) break;
    std::string values[6];
    bool readable = true;
    for (int i = 0; i < 6 && readable; ++i) {
      auto v = stmt->column_text(i);
      if (v)
        values[i] = std::move(*v);
      else
        readable = false;
    }
    // A row with an unreadable column or a malformed URI list is left out, and the remaining rows
    // are still returned; only a failing step ends the read with an error.
    if (!readable) continue;
    auto uris = json::parse(values[4]);
    if (!uris || !uris->is_array()) continue;
    bool strings = true;
    for (const auto& item : uris->items) strings = strings && item.is_string();
    if (!strings) continue;
    size_t matches = 0;
    for (const auto& item : uris->items) {
      auto key = workspace_uri_to_key(item.text);
      if (key && *key == project_key) ++matches;
    }
    // With two URIs of which one matches, the row is taken only when `exclusive` is false. An
    // exclusive match needs a list of exactly one entry, so the same folder listed twice is
    // refused.
    const bool taken = exclusive ? (uris->items.size() == 1 && matches == 1) : matches > 0;
    if (taken)
      out.push_back({std::move(values[0]), std::move(values[1]), std::move(values[2]), std::move(values[3]),
                     std::move(values[5])});
  }
  return out;
}

std::vector<ConversationSummary> read_conversation_summaries(const fs::path& data_dir, std::string_view project_key,
                                                             bool exclusive) {
  // Drops the error, so callers that must tell a failure from an empty list use
  // try_read_conversation_summaries.
  auto rows = try_read_conversation_summaries(data_dir, project_key, exclusive);
  return rows ? std::move(*rows) : std::vector<ConversationSummary>{};
}

fs::path transcript_location(std::string_view conversation_id) {
  return fs::path("brain") / std::string(conversation_id) / ".system_generated" / "logs" / "transcript.jsonl";
}

// Tries the folder recorded with the conversation, then `data_dir`, then both known folders. If
// none holds the transcript, the path below `data_dir` is returned unchecked, so the caller must
// expect that the file may not exist.
fs::path transcript_path(const fs::path& data_dir, std::string_view app_data_dir, std::string_view conversation_id) {
  const fs::path location = transcript_location(conversation_id);
  const fs::path home = gemini_home();
  const std::string_view recorded = core::trim_unicode_space(app_data_dir);
  if (!recorded.empty()) {
    fs::path base(std::string{recorded});
    // A recorded relative folder is taken as relative to the ".gemini" folder.
    if (!base.is_absolute()) base = home / base;
    if (auto found = inside_data_roots(base / location)) return *found;
  }
  if (auto found = inside_data_roots(data_dir / location)) return *found;
  for (const char* name : {"antigravity-cli", "antigravity"})
    if (auto found = inside_data_roots(home / name / location)) return *found;
  return data_dir / location;
}

std::optional<fs::path> find_transcript(std::string_view conversation_id) {
  const std::string_view id = core::trim_unicode_space(conversation_id);
  // The id becomes a folder name, so separators, colons and the two dot names are refused; they
  // could lead to another folder.
  if (id.empty() || id == "." || id == ".." || conversation_id.find_first_of("/\\:") != std::string_view::npos)
    return std::nullopt;
  for (const char* name : {"antigravity-cli", "antigravity"}) {
    fs::path candidate = gemini_home() / name / transcript_location(conversation_id);
    if (is_plain_file(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

// The conversations folder of a data folder.
fs::path conversations_of(const fs::path& data_dir) {
  return data_dir / "conversations";
}

// Whether `folder` holds the file of each conversation.
std::vector<bool> conversations_in(const platform::OpenFolder& folder,
                                   const std::vector<std::string>& conversation_ids) {
  std::vector<std::string> names;
  // Each id adds two names in a fixed order, so id i is answered by entries 2i and 2i + 1: for ids
  // "a" and "b", the entries 2 and 3 belong to "b". An empty id still adds two empty names to keep
  // this alignment.
  for (const auto& id : conversation_ids)
    for (const char* ext : {".db", ".pb"}) names.push_back(id.empty() ? std::string() : id + ext);
  const std::vector<bool> plain = folder.plain_files(names);
  std::vector<bool> out(conversation_ids.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = plain[2 * i] || plain[2 * i + 1];
  return out;
}

}  // namespace

bool list_conversations_in(const fs::path& data_dir, std::string_view conversation_id) {
  return conversations_in(platform::OpenFolder(conversations_of(data_dir)), {std::string(conversation_id)})[0];
}

// The folder object is made once here, so one ConversationFiles can answer several exist calls,
// whereas conversation_files_exist makes a new one each time.
ConversationFiles::ConversationFiles() : folder_(conversations_of(gemini_home() / "antigravity-cli")) {}

std::vector<bool> ConversationFiles::exist(const std::vector<std::string>& conversation_ids) const {
  // Unusable ids are replaced by "" and not removed, so the answers stay in the order of the
  // caller's list.
  std::vector<std::string> ids;
  for (const auto& raw : conversation_ids) {
    const std::string_view id = core::trim_unicode_space(raw);
    // Never a name outside the folder; "" names nothing.
    ids.emplace_back(id.find('/') != std::string_view::npos || id == "." || id == ".." ? std::string_view() : id);
  }
  return conversations_in(folder_, ids);
}

std::vector<bool> conversation_files_exist(const std::vector<std::string>& conversation_ids) {
  return ConversationFiles().exist(conversation_ids);
}

bool conversation_file_exists(std::string_view conversation_id) {
  return conversation_files_exist({std::string(conversation_id)})[0];
}

std::string canonical_path_string(std::string_view folder) {
  std::string_view text = core::trim_unicode_space(folder);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(std::string(text)), ec);
  // If the folder cannot be resolved, the trimmed and unquoted text is returned, so the result is
  // not guaranteed to be an existing or absolute path.
  if (ec || text.empty()) return std::string(text);
  // Bytes that are not UTF-8 are replaced, and such a result no longer names the folder on disk.
  return core::utf8_lossy(real.native());
}

}  // namespace kovra::sessions
