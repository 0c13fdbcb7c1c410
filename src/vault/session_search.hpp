// The plain-text search across the conversations of projects, walked as the
// vault lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kovra::vault {

struct SessionSearchHit {
  std::string projectPath;
  std::string sessionId;
  std::string title;
  std::string snippet;
  uint64_t mtime = 0;
  bool resumable = false;

  static constexpr std::string_view json_name = "struct SessionSearchHit";
  static constexpr auto json_fields() {
    using H = SessionSearchHit;
    return std::tuple{json::field("projectPath", &H::projectPath),
                      json::field("sessionId", &H::sessionId),
                      json::field("title", &H::title),
                      json::field("snippet", &H::snippet),
                      json::field("mtime", &H::mtime),
                      json::field("resumable", &H::resumable)};
  }
};

// The first 100 conversations (in project order) with a message holding the
// needle, newest first.
std::vector<SessionSearchHit> search_sessions(const std::vector<std::string>& projects, std::string_view query,
                                              bool merge_app_sessions);

// The snippet around a match at character `match_char` of `text`.
std::string snippet_at(std::string_view text, size_t match_char);

}  // namespace kovra::vault
