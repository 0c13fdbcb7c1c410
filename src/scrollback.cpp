/*
 * Stores the terminal text of conversations as files and clears out old ones. save, load and
 * remove all derive the file name from the project path and session id through file_path_in, so
 * they meet on the same file only when both strings are identical byte for byte. save trims the
 * text with tail_cap before an atomic write. collect works without those keys and judges files by
 * extension and age alone.
 */
#include "scrollback.hpp"

#include <fmt/format.h>

#include <system_error>

#include "app/atomic_write.hpp"
#include "app/paths.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"

namespace kovra::scrollback {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view session_id) { return core::trim_unicode_space(session_id).empty(); }

// The text after the last "." of a file name; none when there is no "." or
// the only one starts the name.
std::optional<std::string_view> extension_of(std::string_view name) {
  // The file name ".ansi" alone has no extension by this rule, so collect leaves it.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

fs::path folder() { return app::data_dir() / "scrollback"; }

fs::path file_path_in(const fs::path& dir, std::string_view project_path, std::string_view session_id) {
  std::string key;
  key.reserve(project_path.size() + 1 + session_id.size());
  // The separator keeps pairs such as "a", "bc" and "ab", "c" from forming the same key.
  key.append(project_path).push_back('|');
  key.append(session_id);
  return dir / fmt::format("{:016x}.ansi", fnv1a64(key));
}

fs::path file_path(std::string_view project_path, std::string_view session_id) {
  return file_path_in(folder(), project_path, session_id);
}

// Returns a view into `data`, which must stay alive while the result is used.
std::string_view tail_cap(std::string_view data) {
  if (data.size() <= kMaxBytes) return data;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the loop moves the cut on to the
  // next character start.
  std::size_t cut = data.size() - kMaxBytes;
  while (cut < data.size() && (static_cast<unsigned char>(data[cut]) & 0xC0) == 0x80) ++cut;
  // Starting after a line feed avoids opening with half a line. Without one the cut stands, and if
  // the only one is the last byte, the result is empty.
  std::size_t nl = data.find('\n', cut);
  return data.substr(nl == std::string_view::npos ? cut : nl + 1);
}

Status save(const fs::path& dir, std::string_view project_path, std::string_view session_id, std::string_view data) {
  // Empty data leaves a file saved earlier in place; it does not clear it.
  if (blank(session_id) || data.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(system_error_text(ec.value()));
  return app::atomic_write(file_path_in(dir, project_path, session_id), tail_cap(data));
}

std::optional<std::string> load(const fs::path& dir, std::string_view project_path, std::string_view session_id) {
  if (blank(session_id)) return std::nullopt;
  return core::read_utf8_file(file_path_in(dir, project_path, session_id));
}

void remove(const fs::path& dir, std::string_view project_path, std::string_view session_id) {
  if (blank(session_id)) return;
  std::error_code ec;
  fs::remove(file_path_in(dir, project_path, session_id), ec);
}

void collect(const fs::path& dir, std::chrono::system_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const std::int64_t now_ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  for (const fs::path& path : platform::list_dir(dir)) {
    std::error_code entry_ec;
    const std::string name = path.filename().string();
    if (extension_of(name) != std::optional<std::string_view>("ansi")) continue;
    // An entry that cannot be examined, for instance because it vanished after the listing, is
    // passed over and the loop goes on.
    if (fs::is_directory(path, entry_ec) || entry_ec) continue;
    const fs::file_time_type written = fs::last_write_time(path, entry_ec);
    if (entry_ec) continue;
    const auto written_sys = std::chrono::file_clock::to_sys(written);
    // Files dated before 1970 are kept, whatever their age would be.
    if (written_sys.time_since_epoch().count() < 0) continue;
    const std::int64_t written_ms = duration_cast<milliseconds>(written_sys.time_since_epoch()).count();
    // A file dated after `now` gets age 0 and is kept.
    const std::int64_t age = std::max<std::int64_t>(0, now_ms - written_ms);
    if (age > kMaxAgeMs) {
      std::error_code rm_ec;
      fs::remove(path, rm_ec);
    }
  }
}

}  // namespace kovra::scrollback
