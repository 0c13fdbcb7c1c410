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
#include "platform/run.hpp"

namespace kovra::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "kovra-open-folder.desktop";
constexpr const char* kFolderType = "inode/directory";

Result<platform::RunOutput> xdg_mime(std::vector<std::string> args) {
  platform::RunOptions options;
  options.program = "xdg-mime";
  options.args = std::move(args);
  options.time_limit = std::chrono::seconds(10);
  return platform::run(options);
}

// The desktop's default handler of folders as xdg-mime reports it; empty when
// there is none or it cannot be asked.
std::string folder_default_handler() {
  auto out = xdg_mime({"query", "default", kFolderType});
  if (!out || out->exit_code != 0) return {};
  return std::string(core::first_word(out->stdout));
}

// An entry that lists the folder type becomes the default handler wherever
// none is chosen explicitly. It lists it only when the handler of today can
// be pinned as the user's explicit choice first; otherwise it stays out of
// the folder type altogether (then no handler is there to keep, or it is our
// own entry of an earlier install).
bool keep_folder_default() {
  const std::string current = folder_default_handler();
  if (current.empty() || current == kEntryName) return false;
  auto pinned = xdg_mime({"default", current, kFolderType});
  return pinned && pinned->exit_code == 0 && folder_default_handler() == current;
}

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

std::string context_menu_entry(std::string_view exe, bool for_folders) {
  const std::string exec = desktop_string_escape(desktop_exec_quote(exe) + " --open %f");
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=在 KOVRA 中打开\n"
      "Icon=folder-open\n"
      "Exec={}\n"
      "{}"
      "NoDisplay=true\n"
      "Terminal=false\n",
      exec, for_folders ? fmt::format("MimeType={};\n", kFolderType) : "");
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
  return atomic_write(target, context_menu_entry(text, keep_folder_default()));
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
