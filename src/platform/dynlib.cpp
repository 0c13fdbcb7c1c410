/*
 * Turns the text of the running executable's link into a path or folder, and passes library paths
 * on to load_symbol_at().
 */
#include "platform/dynlib.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "core/sys_error.hpp"

namespace kovra::platform {

namespace fs = std::filesystem;

Result<fs::path> executable_of_link(const fs::path& link) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::error_code ec;
  const std::string& text = link.native();
  // A file really named "app (deleted)" exists under the full text and is returned as it stands.
  // Otherwise "/opt/app (deleted)" is cut to "/opt/app" and must be a file there.
  if (!text.ends_with(kDeleted) || fs::is_regular_file(link, ec)) return link;
  fs::path now(text.substr(0, text.size() - kDeleted.size()));
  if (fs::is_regular_file(now, ec)) return now;
  return fail(fmt::format("{}: {}", now.string(), system_error_text(ENOENT)));
}

Result<fs::path> executable_path() {
  return executable_of_link(fs::path(KOVRA_TRY(executable_link())));
}

// The folder holds the executable's libraries even while the file is replaced.
Result<fs::path> executable_dir() {
  return fs::path(KOVRA_TRY(executable_link())).parent_path();
}

Result<void*> load_symbol(const fs::path& library, const char* symbol) {
  return load_symbol_at(library.native(), symbol);
}

}  // namespace kovra::platform
