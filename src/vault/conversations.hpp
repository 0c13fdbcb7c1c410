// The conversations of one project, as the vault and the conversation search
// walk them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kovra::vault {

struct VaultConversation {
  std::string session_id;
  std::string title;
  std::filesystem::path transcript;
  int64_t mtime_ms = 0;
};

// The top-level conversations of the project whose transcript exists, the
// command-line tool's root first (an id listed twice is taken once). A
// summaries database that cannot be read fails the listing.
Result<std::vector<VaultConversation>> try_list_conversations(std::string_view project, bool include_app);
// The same with a failure as no conversations.
std::vector<VaultConversation> list_conversations(std::string_view project, bool include_app);

}  // namespace kovra::vault
