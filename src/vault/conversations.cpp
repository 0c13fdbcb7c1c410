#include "vault/conversations.hpp"

#include <chrono>
#include <set>
#include <system_error>

#include "app/paths.hpp"
#include "core/text.hpp"
#include "sessions/data.hpp"
#include "sessions/transcript.hpp"

namespace kovra::vault {

namespace fs = std::filesystem;

namespace {

bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

}  // namespace

Result<std::vector<VaultConversation>> try_list_conversations(std::string_view project, bool include_app) {
  std::vector<VaultConversation> out;
  const fs::path app_dir = sessions::gemini_home() / "antigravity";
  const std::string key = app::normalize_path_separators(project);
  if (key.empty()) return out;
  std::set<std::string> seen;
  for (const auto& root : sessions::agy_data_roots(include_app)) {
    auto rows = KOVRA_TRY(sessions::try_read_conversation_summaries(root.path, key, false));
    for (auto& row : rows) {
      fs::path transcript = sessions::transcript_path(root.path, row.app_data_dir, row.conversation_id);
      std::error_code ec;
      if (!fs::is_regular_file(transcript, ec) || !sessions::in_data_roots(transcript)) continue;
      if (!include_app && within(transcript, app_dir)) continue;
      if (!seen.insert(row.conversation_id).second) continue;
      VaultConversation c;
      c.session_id = row.conversation_id;
      const std::string_view title = core::trim_unicode_space(row.title);
      if (!title.empty())
        c.title = std::string(title);
      else
        c.title = sessions::first_user_request(transcript).value_or("（空会话）");
      c.mtime_ms = sessions::modified_ms(transcript);
      if (auto t = sessions::parse_timestamp_ms(row.last_modified_time); t && *t >= c.mtime_ms) c.mtime_ms = *t;
      c.transcript = std::move(transcript);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<VaultConversation> list_conversations(std::string_view project, bool include_app) {
  auto rows = try_list_conversations(project, include_app);
  return rows ? std::move(*rows) : std::vector<VaultConversation>{};
}

}  // namespace kovra::vault
