#include "mobile/creds.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include "app/atomic_write.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace kovra::mobile {

namespace {

// Serialises every get-or-create and write of the file in this process.
std::mutex& creds_mu() {
  static std::mutex mu;
  return mu;
}

MobileCreds read_unlocked(const std::filesystem::path& data_dir) {
  auto text = core::read_utf8_file(creds_path(data_dir));
  if (!text) return {};
  auto creds = json::read_text<MobileCreds>(*text);
  return creds ? *creds : MobileCreds{};
}

std::string body_of(const MobileCreds& c) {
  return fmt::format("{{\n  \"token\": {},\n  \"room\": {}\n}}", json::dump_compact(json::Json(c.token)),
                     json::dump_compact(json::Json(c.room)));
}

// Through a link the file it names is replaced and the link stays.
Status write_unlocked(const std::filesystem::path& data_dir, const MobileCreds& creds) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(system_error_text(ec.value()));
  return app::atomic_write_private(creds_path(data_dir), body_of(creds));
}

}  // namespace

std::filesystem::path creds_path(const std::filesystem::path& data_dir) {
  return data_dir / "mobile.json";
}

MobileCreds read_creds(const std::filesystem::path& data_dir) {
  return read_unlocked(data_dir);
}

Status write_creds(const std::filesystem::path& data_dir, const MobileCreds& creds) {
  std::lock_guard lock(creds_mu());
  return write_unlocked(data_dir, creds);
}

std::string mobile_creds_create(const std::filesystem::path& data_dir) {
  std::lock_guard lock(creds_mu());
  MobileCreds creds = read_unlocked(data_dir);
  if (!creds.token.empty()) return creds.token;
  creds.token = core::random_uuid();
  (void)write_unlocked(data_dir, creds);
  return creds.token;
}

std::string ensure_room(const std::filesystem::path& data_dir) {
  std::lock_guard lock(creds_mu());
  MobileCreds creds = read_unlocked(data_dir);
  if (!creds.room.empty()) return creds.room;
  creds.room = core::random_uuid();
  (void)write_unlocked(data_dir, creds);
  return creds.room;
}

void remove_creds(const std::filesystem::path& data_dir) {
  std::lock_guard lock(creds_mu());
  std::error_code ec;
  std::filesystem::remove(creds_path(data_dir), ec);
}

}  // namespace kovra::mobile
