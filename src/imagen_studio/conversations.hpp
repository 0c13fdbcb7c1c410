// The image studio's conversations, kept whole in imagen/conversations.json:
// the page owns their content and saves the complete list after each change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "imagen/tasks.hpp"

namespace kovra::imagen {

struct ImagenMessageParams {
  std::string model;
  std::string size;
  uint32_t n = 0;
  std::string styleName;

  static constexpr std::string_view json_name = "struct ImagenMessageParams";
  static constexpr auto json_fields() {
    using P = ImagenMessageParams;
    return std::tuple{json::field("model", &P::model), json::field("size", &P::size), json::field("n", &P::n),
                      json::field("styleName", &P::styleName)};
  }
};

struct ImagenMessage {
  std::string id;
  std::string role;
  std::string prompt;
  std::string stylePresetId;
  std::vector<ImagenRefImage> refImages;
  ImagenMessageParams params;
  std::string taskId;
  uint64_t createdAt = 0;

  static constexpr std::string_view json_name = "struct ImagenMessage";
  static constexpr auto json_fields() {
    using M = ImagenMessage;
    return std::tuple{json::field("id", &M::id),
                      json::field("role", &M::role),
                      json::field("prompt", &M::prompt),
                      json::field("stylePresetId", &M::stylePresetId),
                      json::field("refImages", &M::refImages),
                      json::field("params", &M::params),
                      json::field("taskId", &M::taskId),
                      json::field("createdAt", &M::createdAt)};
  }
};

struct ImagenConversation {
  std::string id;
  std::string title;
  uint64_t updatedAt = 0;
  std::vector<ImagenMessage> messages;
  std::optional<std::string> ownerId;

  static constexpr std::string_view json_name = "struct ImagenConversation";
  static constexpr auto json_fields() {
    using C = ImagenConversation;
    return std::tuple{json::field("id", &C::id), json::field("title", &C::title),
                      json::field("updatedAt", &C::updatedAt), json::field("messages", &C::messages),
                      json::field("ownerId", &C::ownerId).unless_empty()};
  }
};

// <data folder>/imagen/conversations.json; creates nothing.
std::filesystem::path conversations_file();

// The stored list; an empty list for a missing or undecodable file.
std::vector<ImagenConversation> list_conversations();

// Replaces the file whole. A file that could not be read back is first kept
// beside it as conversations.json.bad-{ms}.
Status save_conversations(const std::vector<ImagenConversation>& conversations);

}  // namespace kovra::imagen
