/*
 * Checks and stores the publish servers and turns a server id and slug into a target for ssh and
 * rsync. save_servers normalises a list before it enters the settings; resolve_publish_target
 * reads one entry back and applies the host, root and slug checks again, so no stored value is
 * used unchecked. The accepted characters matter because these values end up in command arguments
 * and quoted shell text. target_key gives the identity that owners and receipts are hashed from.
 */
#include "preview/publish_servers.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "app/app_state.hpp"
#include "app/config.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace kovra::sketch {

namespace {

constexpr std::string_view kBadHost = "SSH 主机格式不合法（请填 user@host 或 ~/.ssh/config 别名）";
constexpr std::string_view kRootNotAbsolute = "远端静态根目录必须为非根目录的绝对路径（如 /var/www/prototypes）";
constexpr std::string_view kRootUnsafe = "远端静态根目录包含不安全字符";
constexpr std::string_view kBadSlug =
    "发布目录名仅支持小写字母、数字、连字符或下划线（1~63 字符，且以字母或数字开头）";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters and digits of any script (glibc's C.UTF-8 classification).
bool unicode_alnum(char32_t c) {
  // Made once and passed explicitly, so the process's own locale has no influence. If it cannot be
  // created, only ASCII letters and digits pass.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c < 0x80) return ascii_alnum(static_cast<char>(c));
  return loc && iswalnum_l(static_cast<wint_t>(c), loc);
}

}  // namespace

// A leading "-" would be read by ssh as an option. "deploy@web1" passes; "web1:2222" does not, as
// the port has its own field.
Result<std::string> check_ssh_host(std::string_view host) {
  const std::string_view h = core::trim_unicode_space(host);
  if (h.empty() || h.front() == '-') return fail(std::string(kBadHost));
  for (char c : h)
    if (!ascii_alnum(c) && c != '_' && c != '-' && c != '.' && c != '@') return fail(std::string(kBadHost));
  return std::string(h);
}

// "/srv/pages/" becomes "/srv/pages", while "/" shrinks to nothing and is refused. Any ".." is
// refused, even inside a name, as is a "." element, which the pwd -P comparison in remote_script
// could never match.
Result<std::string> check_remote_root(std::string_view root) {
  std::string_view r = core::trim_unicode_space(root);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (r.size() <= 1 || r.front() != '/') return fail(std::string(kRootNotAbsolute));
  if (r.find("..") != std::string_view::npos) return fail(std::string(kRootUnsafe));
  for (std::size_t start = 0; start <= r.size();) {
    const std::size_t end = std::min(r.find('/', start), r.size());
    if (r.substr(start, end - start) == ".") return fail(std::string(kRootUnsafe));
    start = end + 1;
  }
  for (std::size_t pos = 0; pos < r.size();) {
    char32_t c = 0;
    const std::size_t n = core::decode_utf8_at(r, pos, c);
    const bool plain = c == '_' || c == '-' || c == '.' || c == '/';
    // A length of 0 means the bytes do not decode; refusing them also keeps the loop from standing
    // still. Spaces, quotes and "$" fail here, which the shell quoting depends on.
    if (n == 0 || (!plain && !unicode_alnum(c))) return fail(std::string(kRootUnsafe));
    pos += n;
  }
  return std::string(r);
}

// Lower-cases first, so "Demo" and "demo" name the same folder. The first character rule keeps out
// names that look like options or hidden files, including the lock folders.
Result<std::string> check_slug(std::string_view slug) {
  const std::string s = core::ascii_lower(core::trim_unicode_space(slug));
  if (s.empty() || s.size() > 63 || !(ascii_alnum(s.front()))) return fail(std::string(kBadSlug));
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return fail(std::string(kBadSlug));
  return s;
}

Result<PrototypeServerTarget> normalise_server(PrototypeServerTarget s) {
  if (core::trim_unicode_space(s.name).empty()) return fail("测试服务器名称不能为空");
  s.sshHost = KOVRA_TRY(check_ssh_host(s.sshHost));
  s.remoteRoot = KOVRA_TRY(check_remote_root(s.remoteRoot));
  if (s.sshPort == 0) s.sshPort = 22;
  std::string_view base = core::trim_unicode_space(s.publicBaseUrl);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  s.publicBaseUrl = std::string(base);
  // An existing id is kept, since targets are looked up by it and target_key includes it.
  if (core::trim_unicode_space(s.id).empty()) s.id = "srv_" + core::random_uuid().substr(0, 8);
  return s;
}

// All entries are normalised before the settings are touched, so one bad entry refuses the whole
// list. The returned list carries any ids just assigned.
Result<std::vector<PrototypeServerTarget>> save_servers(app::AppState& state,
                                                        std::vector<PrototypeServerTarget> servers) {
  for (auto& s : servers) s = KOVRA_TRY(normalise_server(std::move(s)));
  return state.with_config([&](app::Config& c) -> Result<std::vector<PrototypeServerTarget>> {
    c.settings.prototypeServers = servers;
    KOVRA_TRY(app::save_config(c));
    return servers;
  });
}

Result<PublishTarget> resolve_publish_target(app::AppState& state, const std::string& server_id,
                                             std::string_view slug) {
  // Returns a copy of the entry, so the slow remote work that follows runs outside with_config.
  auto found = state.with_config([&](app::Config& c) -> std::optional<PrototypeServerTarget> {
    for (const auto& s : c.settings.prototypeServers)
      if (s.id == server_id) return s;
    return std::nullopt;
  });
  if (!found) return fail("测试服务器不存在");
  PublishTarget t{std::move(*found), {}, {}};
  t.server.sshHost = KOVRA_TRY(check_ssh_host(t.server.sshHost));
  t.server.remoteRoot = KOVRA_TRY(check_remote_root(t.server.remoteRoot));
  if (t.server.sshPort == 0) t.server.sshPort = 22;
  t.slug = KOVRA_TRY(check_slug(slug));
  t.remote_dir = t.server.remoteRoot + "/" + t.slug;
  return t;
}

std::string compact(const json::Json& value) { return json::dump_compact(value); }

// Changing the id, host, port or folder breaks the match with markers already published. The name,
// public URL and identity file are left out, so they can be edited without losing ownership.
std::string target_key(const PublishTarget& t) {
  return compact(json::Json::array({t.server.id, t.server.sshHost, t.server.sshPort, t.remote_dir}));
}

// Shared by run_remote and rsync's shell, so both connect alike. BatchMode makes ssh fail instead
// of asking for a password, and strict checking refuses a host whose key is not already known.
std::vector<std::string> ssh_options(const PrototypeServerTarget& s) {
  std::vector<std::string> out{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "StrictHostKeyChecking=yes",
                               "-p", std::to_string(s.sshPort)};
  const std::string_view identity = core::trim_unicode_space(s.identityFile);
  if (!identity.empty()) {
    out.emplace_back("-i");
    out.emplace_back(identity);
  }
  return out;
}

}  // namespace kovra::sketch
