// The coding tool's own conversation data, read only: its home folder and
// data roots, the summaries database, where a conversation's transcript lies,
// whether the tool still holds a conversation, and the canonical text under
// which a project folder is registered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/fs.hpp"

namespace kovra::sessions {

struct DataRoot {
  std::string source;  // "cli" or "app"
  std::filesystem::path path;
};

// One top-level row of conversation_summaries.db.
struct ConversationSummary {
  std::string conversation_id;
  std::string title;
  std::string preview;
  std::string last_modified_time;
  std::string app_data_dir;
};

// $HOME/.gemini, else ./.gemini.
std::filesystem::path gemini_home();

// "cli" (antigravity-cli) first, then "app" (antigravity) when asked for.
std::vector<DataRoot> agy_data_roots(bool merge_app_sessions);

// The rows of `project_key`: any workspace entry matches, or with `exclusive`
// the only one. A missing database is no conversations; a database that
// exists but cannot be opened, queried or stepped through is a failure, so
// that callers never mistake it for a project without conversations.
Result<std::vector<ConversationSummary>> try_read_conversation_summaries(const std::filesystem::path& data_dir,
                                                                         std::string_view project_key, bool exclusive);
// The same with every failure as an empty list.
std::vector<ConversationSummary> read_conversation_summaries(const std::filesystem::path& data_dir,
                                                             std::string_view project_key, bool exclusive);

// The project key of a "file://" URI; none for any other text.
std::optional<std::string> workspace_uri_to_key(std::string_view uri);

// brain/<id>/.system_generated/logs/transcript.jsonl
std::filesystem::path transcript_location(std::string_view conversation_id);

// The transcript to use for a summary row; it may not exist. Only places
// inside the tool's data folders are taken (an app_data_dir elsewhere is
// passed over).
std::filesystem::path transcript_path(const std::filesystem::path& data_dir, std::string_view app_data_dir,
                                      std::string_view conversation_id);

// The path is a file that resolves inside antigravity-cli or antigravity.
bool in_data_roots(const std::filesystem::path& path);

// The existing transcript of an id under antigravity-cli, else antigravity.
std::optional<std::filesystem::path> find_transcript(std::string_view conversation_id);

// antigravity-cli/conversations/<id>.db or .pb is a file.
bool conversation_file_exists(std::string_view conversation_id);
// The same for several ids, the folder looked up once.
std::vector<bool> conversation_files_exist(const std::vector<std::string>& conversation_ids);
// The same, the folder looked up once for every call, from any thread.
class ConversationFiles {
 public:
  ConversationFiles();
  std::vector<bool> exist(const std::vector<std::string>& conversation_ids) const;

 private:
  platform::OpenFolder folder_;
};
// The same test in a given data folder.
bool list_conversations_in(const std::filesystem::path& data_dir, std::string_view conversation_id);

// The trimmed, unquoted folder text, canonicalised when it exists.
std::string canonical_path_string(std::string_view folder);

// A path exists (links followed) and is neither a folder nor a link.
bool is_plain_file(const std::filesystem::path& path);

// Last write time in Unix milliseconds (links followed); 0 when unreadable or before 1970.
int64_t modified_ms(const std::filesystem::path& path);

// [A-Za-z0-9_-]{1,128}: a conversation id that can name a folder or an argument.
bool valid_conversation_id(std::string_view id);

// The ids of the top-level conversations of the CLI whose workspaces name
// `project_path` (any of them); empty when none or the database is missing.
std::set<std::string> known_session_ids(std::string_view project_path);

}  // namespace kovra::sessions
