/*
 * Finds the user's home, configuration, data and temporary folders from the environment, with
 * fallbacks. The first three lookups only build a path, while private_temp_dir() also creates its
 * folder and checks it through ensure_private().
 */
#include "platform/dirs.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/sys_error.hpp"

namespace kovra::platform {

namespace fs = std::filesystem;

namespace {

// An unset, empty or relative value counts as absent, which sends the callers to their fallback.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// Creates `dir` with mode 0700 when missing and checks it is ours and private.
Result<fs::path> ensure_private(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_system_error());
  struct stat st{};
  // lstat() looks at a link itself, so a link under this name fails the folder test below.
  if (::lstat(dir.c_str(), &st) != 0) return fail(last_system_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail(fmt::format("临时目录不可用: {}", dir.string()));
  // An own folder of mode 0755 has 0755 & 0077 = 0055 left and is set to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(last_system_error());
  return dir;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> config_home() {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return xdg;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> data_home() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

Result<fs::path> private_temp_dir() {
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) {
    struct stat st{};
    // A runtime folder that is missing or belongs to another user leads to the one in /tmp.
    if (::stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
      return ensure_private(*runtime / "kovra");
  }
  return ensure_private(fs::path(fmt::format("/tmp/kovra-{}", ::getuid())));
}

}  // namespace kovra::platform
