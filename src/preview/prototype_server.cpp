/*
 * Serves prototype folders from detached threads, one for each folder's server, and works out how
 * a mounted folder is shown. build_preview_plan picks the folder to serve, gets a port from
 * start_preview_server and lists the pages with their URLs. The process-wide registry, keyed by
 * canonical folder and guarded by its mutex, links a start with later check_preview and
 * close_preview calls. Each request runs through serve, answer and resolve_index, where the path
 * is confined to the served folder. Serving threads do not take the registry mutex; they share
 * only the server and the screens folder with it.
 */
#include "preview/prototype_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/loopback_http.hpp"
#include "platform/thread_name.hpp"

namespace kovra::sketch {

namespace fs = std::filesystem;
namespace http = platform::loopback_http;

namespace {

// Shared by a server's registry entry and its thread, so the folder can be swapped while the
// server runs. It has its own mutex because the thread never takes the registry's; where both are
// held, the registry's is taken first.
struct ScreensDir {
  std::mutex mu;
  std::optional<fs::path> dir;
};

// The serving thread holds its own references to both pointers, so erasing an entry does not
// destroy a server still in use there.
struct Running {
  std::shared_ptr<http::Server> server;
  std::shared_ptr<ScreensDir> screens;
  uint16_t port = 0;
};

// mu is held for the whole of a start, check or close, so a port and its entry cannot change
// halfway through one.
struct Registry {
  std::mutex mu;
  std::map<fs::path, Running> servers;  // by canonical folder
};

Registry& registry() {
  static Registry* r = new Registry;  // lives until exit
  return *r;
}

// An error, such as a missing path or a refused lookup, counts as "not a folder".
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Compares whole path elements, not text: "/a/b" contains "/a/b/c" but not "/a/bc". Both paths
// must be canonical already, since ".." and links are not resolved here.
bool inside(const fs::path& base, const fs::path& p) {
  auto b = base.begin(), i = p.begin();
  for (; b != base.end(); ++b, ++i)
    if (i == p.end() || *i != *b) return false;
  return true;
}

http::Response text_answer(int status, std::string body) {
  return http::Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

http::Response answer(const fs::path& base, const std::shared_ptr<ScreensDir>& screens, std::string_view target) {
  constexpr std::string_view kScreens = "/__screens/";
  std::optional<fs::path> file;
  if (target.starts_with(kScreens)) {
    std::optional<fs::path> dir;
    {
      // Only the path is copied under the lock; the file is read after it is released, so a slow
      // read does not hold up a caller who changes the folder.
      std::lock_guard lock(screens->mu);
      dir = screens->dir;
    }
    // The rest of the target still carries its query, which resolve_index cuts off. With no
    // screens folder set, the prefix answers 404 and does not fall back to the base folder.
    if (dir) file = resolve_index(*dir, target.substr(kScreens.size()));
  } else {
    file = resolve_index(base, target);
  }
  if (!file) return text_answer(404, "not found");
  std::ifstream in(*file, std::ios::binary);
  if (!in.is_open()) return text_answer(500, "read error");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return text_answer(500, "read error");
  // "no-store" makes the browser ask again on each load, so an edited prototype file shows up on
  // reload.
  return http::Response{200,
                        {{"Content-Type", std::string(content_type_of(file->filename().string()))},
                         {"Cache-Control", "no-store"}},
                        std::move(bytes)};
}

// Takes its arguments by value, so the detached thread owns what it uses. Requests of one server
// are answered one after another, and the loop ends once receive yields nothing.
void serve(std::shared_ptr<http::Server> server, fs::path base, std::shared_ptr<ScreensDir> screens) {
  platform::set_current_thread_name("sketch-preview-http");
  for (;;) {
    auto exchange = server->receive();
    if (!exchange) return;
    exchange->responder.send(answer(base, screens, exchange->request.target));
  }
}

// Resolves links and relative parts; as fs::canonical needs an existing path, a missing file or
// folder comes back as a failure.
Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(system_error_text(ec.value()));
  return c;
}

}  // namespace

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec)) && !ec;
}

std::string trim_html_suffix(std::string_view name) {
  while (name.ends_with(".html")) name.remove_suffix(5);
  return std::string(name);
}

// The last dot decides and case does not matter: "app.min.JS" is looked up as "js". A name without
// a dot, or with its only dot in front such as ".css", gets the generic binary type.
std::string_view content_type_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // A constant table, not a static map: the server threads may still answer
  // while the program's statics are torn down at exit.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"}, {"mjs", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"json", "application/json; charset=utf-8"},
      {"png", "image/png"},                 {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
      {"webp", "image/webp"},               {"svg", "image/svg+xml"},
      {"woff", "font/woff"},                {"woff2", "font/woff2"},
      {"ttf", "font/ttf"}};
  const std::string extension = core::ascii_lower(file_name.substr(dot + 1));
  for (const auto& [name, type] : kTypes)
    if (name == extension) return type;
  return "application/octet-stream";
}

// A bare "%" would be decoded, and "?" or "#" would end the path. "50%#1.html" becomes
// "50%25%231.html".
std::string url_segment(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '%' || c == '?' || c == '#')
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

// Checks twice: the text of the path is screened part by part, then the canonical result must
// still lie inside the canonical base. The second check is what stops a link in the folder that
// points outside it.
std::optional<fs::path> resolve_index(const fs::path& base, std::string_view target) {
  // Decoded before it is checked, so that an escaped "." or "/" cannot pass.
  const std::optional<std::string> path = core::percent_decode(target.substr(0, target.find('?')));
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) rest = "index.html";
  // A NUL would cut the name short in the system calls, so the file opened would differ from the
  // one checked.
  if (rest.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path joined = base;
  // Splits at both slash kinds; "pages//./a.html" yields "pages" and "a.html". The bound is <=
  // because start moves to end + 1, one past the size after the last part.
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find_first_of("/\\", start), rest.size());
    const std::string_view part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // A two-character part ending in a colon, such as "C:", is a drive name on Windows, and
    // appending it could replace the base path.
    if (part == ".." || (part.size() == 2 && part[1] == ':')) return std::nullopt;
    joined /= std::string(part);
  }
  auto cbase = canonical_of(base);
  auto cfile = canonical_of(joined);
  if (!cbase || !cfile || !inside(*cbase, *cfile)) return std::nullopt;
  if (!is_plain_file(*cfile)) return std::nullopt;
  return *cfile;
}

// The canonical folder is the key, so a link and its destination share one server. Holding the
// registry lock from lookup to insertion keeps two callers from starting two servers for the same
// folder.
Result<uint16_t> start_preview_server(const fs::path& dir, const std::optional<fs::path>& screens) {
  const fs::path folder = KOVRA_TRY(canonical_of(dir));
  std::optional<fs::path> second;
  if (screens) second = KOVRA_TRY(canonical_of(*screens));
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  if (auto it = reg.servers.find(folder); it != reg.servers.end()) {
    // Without a screens argument, a running server keeps the screens folder it already has.
    if (second) {
      std::lock_guard l(it->second.screens->mu);
      it->second.screens->dir = second;
    }
    return it->second.port;
  }
  // Servers whose folder has since disappeared are stopped here, when another server is about to
  // start; erase returns the next iterator, so the walk stays valid.
  for (auto it = reg.servers.begin(); it != reg.servers.end();) {
    if (is_dir(it->first)) {
      ++it;
      continue;
    }
    it->second.server->stop();
    it = reg.servers.erase(it);
  }
  // Port 0 lets the system choose a free port; the actual number is read from the server below.
  auto bound = http::Server::bind(0);
  if (!bound) return fail(fmt::format("启动原型预览服务失败: {}", bound.error()));
  std::shared_ptr<http::Server> server(std::move(*bound));
  auto shared = std::make_shared<ScreensDir>();
  shared->dir = second;
  // The entry is registered only after the thread exists, so a failed thread start leaves nothing
  // in the registry.
  try {
    std::thread(serve, server, folder, shared).detach();
  } catch (const std::system_error& e) {
    server->stop();
    return fail(fmt::format("启动预览服务线程失败: {}", system_error_text(e.code().value())));
  }
  const uint16_t port = server->port();
  reg.servers.emplace(folder, Running{server, shared, port});
  return port;
}

Result<PreviewPlan> build_preview_plan(std::string_view folder_text) {
  const fs::path root(std::string(core::trim_unicode_space(folder_text)));
  if (root.empty() || !is_dir(root)) return fail("所选原型目录不存在");
  PreviewPlan plan;
  plan.rootDir = root.string();
  fs::path serve;
  // The order matters: a built "dist" wins over "html", and both win over an index page in the
  // root, so a Vue project that has been built shows its build.
  if (is_plain_file(root / "dist" / "index.html")) {
    plan.kind = "vue-dist";
    serve = root / "dist";
  } else if (is_plain_file(root / "html" / "index.html")) {
    plan.kind = "html-hub";
    serve = root / "html";
  } else if (is_plain_file(root / "index.html")) {
    // A root index page counts as Vue source only with both a package.json and a "src" folder
    // beside it.
    plan.kind = is_plain_file(root / "package.json") && is_dir(root / "src") ? "vue-src" : "html-hub";
    serve = root;
  } else {
    return fail("目录下未找到 index.html 或 dist/index.html");
  }
  plan.serveDir = serve.string();
  plan.previewPort = KOVRA_TRY(start_preview_server(serve));
  // One timestamp goes into all URLs of a plan, so a later plan gives the browser new addresses.
  // resolve_index ignores the query.
  const uint64_t t = core::now_ms();
  plan.previewBaseUrl = fmt::format("http://127.0.0.1:{}", plan.previewPort);
  plan.indexUrl = fmt::format("{}/index.html?t={}", plan.previewBaseUrl, t);

  std::vector<fs::path> files;
  std::error_code ec;
  if (is_dir(serve / "pages")) {
    // A listing error ends the loop, and the pages found up to then are kept. The extension must
    // be exactly ".html", in lower case.
    for (fs::directory_iterator it(serve / "pages", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".html") files.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives the pages stable indexes, counted from 0.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    PrototypePage p;
    p.index = plan.pages.size();
    p.file = core::is_valid_utf8(f.filename().string()) ? f.filename().string() : "page.html";
    p.title = trim_html_suffix(p.file);
    const std::string lower = core::ascii_lower(p.title);
    // Matches anywhere in the lower-cased title: "Admin-users.html" gets the 1280 by 820 desktop
    // frame, "login.html" the 390 by 844 phone frame.
    const bool desktop = lower.find("admin") != std::string::npos || lower.find("pc") != std::string::npos;
    p.page = desktop ? "管理后台" : "移动端";
    p.deviceKind = desktop ? "pc" : "phone";
    p.width = desktop ? 1280 : 390;
    p.height = desktop ? 820 : 844;
    p.url = fmt::format("{}/pages/{}?t={}", plan.previewBaseUrl, url_segment(p.file), t);
    plan.pages.push_back(std::move(p));
  }
  // A trailing slash leaves the path without a file name, so "/work/shop/" is titled from its
  // parent path, "shop". The filesystem root has no name and gets the fallback title.
  const fs::path named = root.has_filename() ? root : root.parent_path();
  const std::string last = named.has_relative_path() ? named.filename().string() : std::string();
  plan.title = last.empty() ? "本地原型" : last;
  return plan;
}

// Succeeds only if the folder still exists, its registered server has this very port, and the
// index page still resolves.
Status check_preview(std::string_view dir, uint16_t port) {
  auto folder = canonical_of(fs::path(std::string(dir)));
  if (!folder) return fail("预览目录已移除");
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.servers.find(*folder);
  if (it == reg.servers.end() || it->second.port != port || !resolve_index(*folder, "index.html"))
    return fail("预览来源已变化，请重新挂载原型");
  return {};
}

// A port that no entry has is not an error; nothing happens. Each match is stopped before its
// entry is dropped.
void close_preview(uint16_t port) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  for (auto it = reg.servers.begin(); it != reg.servers.end();) {
    if (it->second.port != port) {
      ++it;
      continue;
    }
    it->second.server->stop();
    it = reg.servers.erase(it);
  }
}

}  // namespace kovra::sketch
