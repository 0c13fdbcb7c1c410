#include "preview/sketch_shoot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "fsx/paths.hpp"
#include "preview/prototype_server.hpp"
#include "preview/sketch_env.hpp"

namespace kovra::sketch {

namespace fs = std::filesystem;

namespace {

// The explicit length 3 keeps the NUL in the searched set; without it the view would end before
// that character. Only the exact names "." and ".." are refused, so "a..b" passes.
bool plain_file_name(std::string_view name) {
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos && name != "." &&
         name != "..";
}

// A page name that the comma-joined list would split, or that the page's
// address would not carry as it is ("%", "?", "#"), reaches the script as a
// stand-in: a link beside its page, taken away again after the run.
class StandIns {
 public:
  StandIns(fs::path pages, fs::path screens, uint64_t stamp)
      : pages_(std::move(pages)), screens_(std::move(screens)), stamp_(stamp) {}
  // Not copyable, because the destructor of each copy would remove the same links.
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;
  // Covers every return that follows construction, failures included. fs::remove takes away the
  // link and not the page it points to, and its errors go to ec, so that none is thrown out of the
  // destructor.
  ~StandIns() {
    std::error_code ec;
    for (const auto& [stand, real] : names_) fs::remove(pages_ / (stand + ".html"), ec);
  }

  // The name to list for `name`; none when its stand-in cannot be made.
  std::optional<std::string> listed(const std::string& name) {
    if (name.find_first_of(",%?#") == std::string::npos) return name;
    std::error_code ec;
    std::string stand;
    do {
      stand = fmt::format("kovra-shot-{}-{}", stamp_, next_++);
    } while (fs::exists(fs::symlink_status(pages_ / (stand + ".html"), ec)));
    // The target is a bare file name, so it resolves beside the link, inside pages_.
    fs::create_symlink(name + ".html", pages_ / (stand + ".html"), ec);
    if (ec) return std::nullopt;
    // Recorded only once the link exists, so renaming and removal touch only links made here.
    names_.emplace_back(stand, name);
    return stand;
  }

  // The stand-ins' pictures get their pages' names.
  void rename_shots() const {
    std::error_code ec;
    for (const auto& [stand, real] : names_) {
      const fs::path shot = screens_ / (stand + ".jpg");
      // A page that got no picture is passed over; the other pictures are still renamed.
      if (fs::exists(fs::symlink_status(shot, ec))) fs::rename(shot, screens_ / (real + ".jpg"), ec);
    }
  }

  // The script's text with the pages' own names for the stand-ins.
  std::string named(std::string text) const {
    for (const auto& [stand, real] : names_) text = core::replace_all(std::move(text), stand, real);
    return text;
  }

 private:
  fs::path pages_;
  fs::path screens_;
  uint64_t stamp_;
  uint64_t next_ = 0;
  std::vector<std::pair<std::string, std::string>> names_;
};

}  // namespace

// One bad name refuses the whole list. The check runs on the trimmed name, the same text that
// later goes into paths; order and duplicates are kept.
Result<std::vector<std::string>> clean_page_names(const std::vector<std::string>& pages) {
  std::vector<std::string> out;
  for (const std::string& raw : pages) {
    std::string name = trim_html_suffix(core::trim_unicode_space(raw));
    if (name.empty()) continue;
    if (!plain_file_name(name)) return fail(fmt::format("页面名须为单纯的文件名: {}", name));
    out.push_back(std::move(name));
  }
  return out;
}

// Walks the lines with one piece of state, the list now being filled. A "!!" heading selects a
// list, the following lines go into it, and "done:", "shot " or "FAIL " closes it. A failure
// heading, then "  home: timeout", then "shot about" gives failures one entry, "home: timeout".
ShootReport parse_shoot_output(std::string_view out) {
  ShootReport r;
  std::vector<std::string>* section = nullptr;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    // A last line without a newline ends at out.size(); pos then becomes size + 1 and the loop
    // stops.
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_unicode_space_end(line);
    if (line.starts_with("!! 资源加载失败")) {
      section = &r.badResponses;
    } else if (line.starts_with("!! 页面 JS 异常")) {
      section = &r.pageErrors;
    } else if (line.starts_with("!! 截图失败")) {
      section = &r.failures;
    } else if (line.starts_with("done:") || line.starts_with("shot ") || line.starts_with("FAIL ")) {
      section = nullptr;
    } else {
      const std::string_view item = core::trim_unicode_space(line);
      // Text before the first heading is dropped. A blank line is dropped too but leaves the
      // section open.
      if (!item.empty() && section) section->emplace_back(item);
    }
  }
  return r;
}

// A size out of range is moved to the nearest limit, not refused: a width of 200 becomes 320 and
// 5000 becomes 1920.
uint32_t shot_width(std::optional<uint32_t> width) { return width ? std::clamp<uint32_t>(*width, 320, 1920) : 430; }
uint32_t shot_height(std::optional<uint32_t> height) {
  return height ? std::clamp<uint32_t>(*height, 480, 2400) : 900;
}

// The request, Python, Playwright, the script and the HTML folder are checked before the screens
// folder is created and the server started, each with its own message.
Result<SketchShootResult> sketch_shoot(const SketchShootReq& req) {
  if (req.pages.empty()) return fail("没有可截图的页面，请先生成聚合页 HTML");
  const std::vector<std::string> names = KOVRA_TRY(clean_page_names(req.pages));
  auto python = find_python();
  if (!python) return fail("未检测到 Python 3");
  if (!has_playwright(python->first))
    return fail("未检测到 Playwright（请运行 pip install playwright && python3 -m playwright install chromium）");
  auto skill = find_skill_dir(req.projectPath);
  if (!skill) return fail("未找到 sketch-to-web 技能目录");
  const fs::path script = *skill / "scripts" / "shoot.py";
  if (!is_plain_file(script)) return fail("技能目录缺少 scripts/shoot.py");
  const fs::path html{std::string(core::trim_unicode_space(req.htmlDir))};
  std::error_code ec;
  if (!fs::is_directory(html, ec)) return fail("HTML 产物目录不存在，请先生成聚合页 HTML");
  const fs::path screens = fs::path(std::string(core::trim_unicode_space(req.outDir))) / "screens";
  // A folder that already exists is no error, so the function can be run again for the same
  // output.
  fs::create_directories(screens, ec);
  if (ec) return fail(fmt::format("创建截图目录失败: {}", system_error_text(ec.value())));
  // This one port serves both the page addresses given to the script and the picture addresses in
  // the result.
  const uint16_t port = KOVRA_TRY(start_preview_server(html, screens));

  StandIns stand_ins(html / "pages", screens, core::now_ms());
  std::string joined;
  for (const std::string& n : names)
    if (auto listed = stand_ins.listed(n)) joined += (joined.empty() ? "" : ",") + *listed;
  auto run = run_python(python->first, {script.string(), "--base", fmt::format("http://127.0.0.1:{}/pages/", port),
                                        "--pages", joined, "--out", screens.string(), "--width",
                                        std::to_string(shot_width(req.width)), "--height",
                                        std::to_string(shot_height(req.height))});
  if (!run) return fail(fmt::format("启动 shoot.py 失败: {}", run.error()));
  stand_ins.rename_shots();
  const std::string out = stand_ins.named(core::utf8_lossy(run->stdout));
  // Unlike the failure above, the script did start here; its error text is preferred, and its
  // normal output is used when that is blank.
  if (run->exit_code != 0) {
    std::string why = stand_ins.named(trimmed_text(run->stderr));
    if (why.empty()) why = trimmed_text(out);
    return fail(fmt::format("截图自检失败: {}", why));
  }

  ShootReport report = parse_shoot_output(out);
  // One stamp for all pictures of this run. It goes into the query of each address, so a later run
  // gives the same file a new address and a cached picture is not shown for it.
  const uint64_t t = core::now_ms();
  SketchShootResult result;
  result.screensDir = fsx::path_text(screens);
  for (const std::string& n : names) {
    const std::string file = n + ".jpg";
    // Only pictures inside the folder: the server refuses anything a link leads out to.
    if (!resolve_index(screens, url_segment(file))) continue;
    result.shots.push_back({n + ".html", file, fsx::path_text(screens / file),
                            fmt::format("http://127.0.0.1:{}/__screens/{}?t={}", port, url_segment(file), t)});
  }
  result.badResponses = std::move(report.badResponses);
  result.pageErrors = std::move(report.pageErrors);
  result.failures = std::move(report.failures);
  result.log = trimmed_text(out);
  return result;
}

}  // namespace kovra::sketch
