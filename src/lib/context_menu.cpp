#include "lib/context_menu.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app/atomic_write.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/dirs.hpp"
#include "platform/dynlib.hpp"

namespace kovra::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "kovra-open-folder.desktop";

}  // namespace

std::string desktop_exec_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string desktop_string_escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string context_menu_entry(std::string_view exe) {
  const std::string exec = desktop_string_escape(desktop_exec_quote(exe) + " --open %f");
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=在 KOVRA 中打开\n"
      "Icon=folder-open\n"
      "Exec={}\n"
      "MimeType=inode/directory;\n"
      "NoDisplay=true\n"
      "Terminal=false\n",
      exec);
}

Result<fs::path> context_menu_entry_path() {
  auto base = platform::data_home();
  if (!base) return fail(system_error_text(ENOENT));
  return *base / "applications" / kEntryName;
}

Status install_context_menu_entries() {
  const fs::path exe = KOVRA_TRY(platform::executable_path());
  const std::string text = exe.string();
  // Entry files are UTF-8; a path that is not cannot be named in one.
  if (!core::is_valid_utf8(text)) return fail(system_error_text(EILSEQ));
  const fs::path target = KOVRA_TRY(context_menu_entry_path());
  return atomic_write(target, context_menu_entry(text));
}

Status uninstall_context_menu_entries() {
  const fs::path target = KOVRA_TRY(context_menu_entry_path());
  std::error_code ec;
  fs::remove(target, ec);
  // A missing file, or a missing folder on the way to it, is no error.
  if (ec && ec != std::errc::not_a_directory) return fail(system_error_text(ec.value()));
  return {};
}

bool context_menu_installed() {
  auto target = context_menu_entry_path();
  if (!target) return false;
  std::error_code ec;
  return fs::is_regular_file(*target, ec);
}

}  // namespace kovra::app
