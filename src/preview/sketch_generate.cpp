/*
 * Turns a Sketch file into previewable pages. generate_html runs one script that dumps the design
 * to JSON, filters the artboards, runs a second script on the filtered dump, starts the preview
 * server and writes an index page. The scripts and this code hand data on through two dump files
 * in the output folder, so the steps depend on their order. A failure up to the start of the
 * server ends the run and leaves the files written so far; a failed colour scan or index write
 * does not.
 */
#include "preview/sketch_generate.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "app/atomic_write.hpp"
#include "app/paths.hpp"
#include "core/clock.hpp"
#include "core/json_document.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "fsx/paths.hpp"
#include "preview/index_page.hpp"
#include "preview/sketch_env.hpp"
#include "preview/sketch_scan.hpp"

namespace kovra::sketch {

namespace fs = std::filesystem;
using Doc = json_document::Value;

namespace {

// Names the default output folder and stands in for a blank title. "shop.v2.sketch" gives
// "shop.v2"; a blank or non-UTF-8 stem gives "sketch".
std::string stem_of(const fs::path& src) {
  const std::string stem = src.stem().string();
  if (core::is_valid_utf8(stem) && !core::trim_unicode_space(stem).empty()) return stem;
  return "sketch";
}

fs::path out_dir_of(const SketchGenerateReq& req, const std::string& stem) {
  const std::string_view out = core::trim_unicode_space(req.outDir);
  if (!out.empty()) return fs::path(std::string(out));
  if (req.projectPath) {
    const std::string_view project = core::trim_unicode_space(*req.projectPath);
    if (!project.empty()) return fs::path(std::string(project)) / "产出" / ("prototype-" + stem);
  }
  return app::data_dir() / "sketch-work" / stem;
}

// Has no object check of its own, unlike text_or_empty; generate_html makes that check before
// calling.
double number_or(const Doc& obj, const char* key, double fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string text_or_empty(const Doc& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Success promises an object with an "artboards" array, which generate_html relies on when it
// loops over it. An empty optional from read_text is reported as a missing file.
Result<Doc> read_dump(const fs::path& file) {
  auto text = json_document::read_text(file);
  if (!text) return fail(fmt::format("读取 design-dump.json 失败: {}", text.error()));
  if (!*text) return fail(fmt::format("读取 design-dump.json 失败: {}", system_error_text(ENOENT)));
  auto doc = json_document::parse(**text);
  if (!doc) return fail(fmt::format("解析 design-dump.json 失败: {}", doc.error()));
  if (!doc->is_object() || !doc->contains("artboards") || !(*doc)["artboards"].is_array())
    return fail("design-dump.json 缺少 artboards 数组");
  return std::move(*doc);
}

// Removes the lower-case ".html" pages of an earlier run; failures are ignored.
// A linked folder is left alone: its pages lie outside the output folder.
void remove_stale_pages(const fs::path& pages) {
  std::error_code ec;
  if (fs::is_symlink(pages, ec) || !fs::is_directory(pages, ec)) return;
  // Paths are collected first because it is unspecified whether a directory iterator notices
  // entries removed while it runs.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(pages, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".html") stale.push_back(it->path());
  for (const auto& p : stale) fs::remove(p, ec);
}

struct ScriptRun {
  std::string log;
};

// Only stdout becomes the log. stderr is used just for the failure message, so what a successful
// script prints there is dropped.
Result<ScriptRun> run_script(const std::string& python, const fs::path& script, std::vector<std::string> args,
                             std::string_view name) {
  // Python takes its first argument as the script to run and passes the rest on to it.
  args.insert(args.begin(), script.string());
  auto run = run_python(python, std::move(args));
  if (!run) return fail(fmt::format("运行 {} 失败: {}", name, run.error()));
  ScriptRun out{trimmed_text(run->stdout)};
  if (run->exit_code != 0) return fail(fmt::format("{} 执行失败: {}", name, trimmed_text(run->stderr)));
  return out;
}

}  // namespace

// File numbers count the pages kept, while index keeps the place in the full dump: artboards 0, 2
// and 5 with first = 1 become p01, p02 and p03 with indexes 0, 2 and 5. The numbers are padded to
// two digits, so the hundredth page is p100.html. The files themselves are not looked for.
std::vector<PrototypePage> build_page_list(const std::vector<SelectedArtboard>& selected, uint64_t first,
                                           std::string_view base_url, uint64_t t) {
  std::vector<PrototypePage> pages;
  uint64_t number = first;
  for (const SelectedArtboard& a : selected) {
    PrototypePage p;
    p.index = a.index;
    p.file = fmt::format("p{:02}.html", number++);
    p.title = a.name;
    p.page = a.page;
    p.deviceKind = std::string(device_kind(a.w));
    p.width = a.w;
    p.height = a.h;
    // The changing t makes the address differ from run to run, so a browser does not show a cached
    // page under the same file name.
    p.url = fmt::format("{}/pages/{}?t={}", base_url, p.file, t);
    pages.push_back(std::move(p));
  }
  return pages;
}

Result<SketchGenerateResult> generate_html(const SketchGenerateReq& req) {
  const fs::path src{std::string(core::trim_unicode_space(req.srcPath))};
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) return fail("所选 .sketch 文件不存在");
  auto python = find_python();
  if (!python) return fail("未检测到 Python 3");
  auto skill = find_skill_dir(req.projectPath);
  if (!skill) return fail("未找到 sketch-to-web 技能目录");
  const std::string stem = stem_of(src);
  const fs::path out = out_dir_of(req, stem);
  const fs::path html = out / "html";
  // The output folder may be a project's: links there may not lead out of it.
  const std::string_view project = req.projectPath ? core::trim_unicode_space(*req.projectPath) : "";
  // With the default project folder the limit is the project itself, so the folders between it and
  // html are covered by the check as well. In the other cases the limit is the output folder.
  const fs::path bound =
      core::trim_unicode_space(req.outDir).empty() && !project.empty() ? fs::path(std::string(project)) : out;
  // Must come before create_directories, which would follow a linked folder and create html at the
  // far end.
  if (auto inside = app::check_within(bound, html); !inside)
    return fail(fmt::format("创建输出目录失败: {}", inside.error()));
  fs::create_directories(html, ec);
  if (ec) return fail(fmt::format("创建输出目录失败: {}", system_error_text(ec.value())));

  const fs::path dump_path = out / "design-dump.json";
  const fs::path selected_path = out / "design-dump-selected.json";
  const fs::path scripts = *skill / "scripts";
  auto dumped = KOVRA_TRY(run_script(python->first, scripts / "sketch_dump.py",
                                     {"--src", src.string(), "--out-dump", dump_path.string(), "--out-images",
                                      (html / "assets" / "img").string()},
                                     "sketch_dump.py"));

  Doc dump = KOVRA_TRY(read_dump(dump_path));
  // As a set, repeated indices and their order have no effect: pages follow the dump's order. An
  // empty selection means every artboard.
  const std::set<uint64_t> wanted(req.selectedIndices.begin(), req.selectedIndices.end());
  SketchGenerateResult result;
  std::vector<SelectedArtboard> selected;
  Doc kept = Doc::array();
  uint64_t i = 0;
  for (const Doc& element : dump["artboards"]) {
    // Counted before the filter, so the index is the position in the full dump, the same numbering
    // selectedIndices uses.
    const uint64_t at = i++;
    SelectedArtboard a{text_or_empty(element, "name"), text_or_empty(element, "page"), at};
    if (!wanted.empty() && !wanted.contains(at)) {
      result.skippedNames.push_back(a.name);
      continue;
    }
    // An element that is not an object keeps the default size of 375 by 812 and an empty name.
    if (element.is_object()) {
      a.w = number_or(element, "w", 375);
      a.h = number_or(element, "h", 812);
    }
    // kept and selected grow together, so the nth page in the list stands for the nth artboard
    // handed to gen_html.py.
    kept.push_back(element);
    selected.push_back(std::move(a));
  }
  // Also reached when the dump has no artboards, or when the chosen indices all lie beyond its
  // end.
  if (selected.empty()) return fail("请至少勾选 1 个画板再生成");
  // Only the array is replaced; the other top-level fields of the dump reach the second script
  // unchanged.
  dump["artboards"] = std::move(kept);
  if (auto written = app::atomic_write_within(bound, selected_path, dump.dump()); !written)
    return fail(fmt::format("写入筛选 dump 失败: {}", written.error()));

  // Done before the new pages are written: after a run with five artboards, a run with three would
  // otherwise leave p04.html and p05.html behind.
  remove_stale_pages(html / "pages");
  const std::string_view given_title = core::trim_unicode_space(req.title);
  const std::string title = given_title.empty() ? stem : std::string(given_title);
  auto generated = KOVRA_TRY(run_script(python->first, scripts / "gen_html.py",
                                        {"--dump", selected_path.string(), "--out", html.string(), "--title", title},
                                        "gen_html.py"));

  result.previewPort = KOVRA_TRY(start_preview_server(html));
  // One time value serves the index and all page addresses of this run.
  const uint64_t t = core::now_ms();
  result.previewBaseUrl = fmt::format("http://127.0.0.1:{}", result.previewPort);
  result.indexUrl = fmt::format("{}/index.html?t={}", result.previewBaseUrl, t);
  result.pages = build_page_list(selected, 1, result.previewBaseUrl, t);

  std::vector<SketchColorStat> colors;
  std::vector<SketchFontSizeStat> sizes;
  // Colours and font sizes only enrich the index page. If the scan fails, both lists stay empty
  // and the page is still rendered.
  if (auto scan = scan_sketch(req.srcPath, req.projectPath)) {
    colors = std::move(scan->colors);
    sizes = std::move(scan->fontSizes);
  }
  (void)app::atomic_write_within(bound, html / "index.html",
                                 render_index_page(title, result.pages, result.skippedNames, colors, sizes));

  // Blank logs are skipped, and a newline is added only between two that have text.
  for (const std::string* entry : {&dumped.log, &generated.log}) {
    if (entry->empty()) continue;
    if (!result.log.empty()) result.log += "\n";
    result.log += *entry;
  }
  result.outDir = fsx::path_text(out);
  result.dumpPath = fsx::path_text(dump_path);
  result.htmlDir = fsx::path_text(html);
  return result;
}

}  // namespace kovra::sketch
