#include "lib/tunnel_creds.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/atomic_write.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace kovra::app {

namespace {

std::mutex creds_mu;

std::string ensure(const std::filesystem::path& data_dir, const char* key) {
  std::lock_guard lock(creds_mu);
  const auto path = data_dir / "mobile.json";
  nlohmann::json creds = nlohmann::json::object();
  if (auto text = core::read_utf8_file(path)) {
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) creds = std::move(parsed);
  }
  for (const char* k : {"token", "room"})
    if (!creds.contains(k) || !creds[k].is_string()) creds[k] = "";
  if (std::string value = creds[key]; !value.empty()) return value;
  creds[key] = core::random_uuid_hex();
  (void)atomic_write(path, creds.dump(2));
  return creds[key];
}

}  // namespace

std::string tunnel_phone_token(const std::filesystem::path& data_dir) {
  return ensure(data_dir, "token");
}
std::string tunnel_relay_room(const std::filesystem::path& data_dir) {
  return ensure(data_dir, "room");
}

}  // namespace kovra::app
