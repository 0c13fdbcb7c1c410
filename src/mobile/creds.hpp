// The phone token and the relay room in `mobile.json` of the data folder,
// made on first need as random UUIDs. Every writer goes through one lock, and
// the file is replaced atomically with mode 0600.
#pragma once

#include <filesystem>
#include <string>
#include <tuple>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::mobile {

struct MobileCreds {
  std::string token;
  std::string room;
  static constexpr std::string_view json_name = "struct MobileCreds";
  static constexpr auto json_fields() {
    return std::tuple{json::required("token", &MobileCreds::token), json::field("room", &MobileCreds::room)};
  }
};

std::filesystem::path creds_path(const std::filesystem::path& data_dir);

// Both fields empty when the file is missing or breaks the reading rules.
MobileCreds read_creds(const std::filesystem::path& data_dir);
Status write_creds(const std::filesystem::path& data_dir, const MobileCreds& creds);

// The token; a new one is saved when there is none.
std::string mobile_creds_create(const std::filesystem::path& data_dir);
// The room; a new one is saved when there is none.
std::string ensure_room(const std::filesystem::path& data_dir);
// Deletes the file; failures are ignored.
void remove_creds(const std::filesystem::path& data_dir);

}  // namespace kovra::mobile
