/*
 * Takes stock of a Sketch file without generating pages. scan_sketch runs an inline Python script
 * that drives the skill's sketch_dump module, and read_report turns the JSON it prints into a
 * SketchScan. The script's keys and those the readers ask for must be kept in step by hand: a
 * missing key, or one of the wrong kind, reads as empty, zero or a default and raises no error.
 * device_kind and skip_reason then classify each artboard from its size, name and layer count.
 */
#include "preview/sketch_scan.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "core/text.hpp"
#include "fsx/paths.hpp"
#include "preview/sketch_env.hpp"

namespace kovra::sketch {

namespace fs = std::filesystem;
using Kind = json::Node::Kind;

namespace {

// Run with -c, so argv[1] is the scripts folder, put first on the import path, and argv[2] the
// design file. stdout is swapped for a buffer while sketch_dump works, because anything it printed
// would break the JSON; buffered lines starting with "!!" return as warnings. An unnamed artboard
// at index 0 is called "Artboard 1". The colour list is cut to the 20 most frequent and the font
// sizes to 12.
constexpr std::string_view kScanScript = R"PY(
import io, json, sys, zipfile

sys.path.insert(0, sys.argv[1])
import sketch_dump

COVERED = {"group", "rectangle", "shapePath", "shapeGroup", "text", "bitmap", "artboard", "page"}


def as_text(value):
    if value is None or value == "" or (isinstance(value, (int, float)) and not isinstance(value, bool) and value == 0):
        return ""
    return str(value)


def top(stat, n):
    return sorted(dict(stat or {}).items(), key=lambda kv: -kv[1])[:n]


saved = sys.stdout
captured = io.StringIO()
sys.stdout = captured
try:
    with zipfile.ZipFile(sys.argv[2]) as archive:
        meta = json.loads(archive.read("meta.json").decode("utf-8"))
        dumper = sketch_dump.Dumper()
        artboards = []
        for idx, (page_name, board) in enumerate(sketch_dump.iter_artboards(archive)):
            frame = board.get("frame") or {}
            count = sum(1 for layer in (board.get("layers") or []) if dumper.norm_layer(layer))
            name = (board.get("name") or "").strip() or "Artboard %d" % (idx + 1)
            artboards.append({
                "index": idx,
                "name": name,
                "page": page_name or "",
                "width": float(frame.get("width", 375)),
                "height": float(frame.get("height", 812)),
                "layerCount": count,
            })
        image_count = sum(1 for n in archive.namelist() if n.startswith("images/") and not n.endswith("/"))
finally:
    sys.stdout = saved

stats = dumper.stats
classes = dict(stats.get("classes") or {})
fontnames = dict(stats.get("fontnames") or {})
unknown = {k: v for k, v in classes.items() if k not in COVERED}
warnings = [line.strip() for line in captured.getvalue().splitlines() if line.strip().startswith("!!")]
if unknown:
    warnings.append("存在未覆盖图层类（需按 SKILL.md 扩展脚本）: " + json.dumps(unknown, ensure_ascii=False))
if any("uniqueid" in str(k).lower() or len(str(k)) > 28 for k in fontnames):
    warnings.append("检测到部分字体名可能已被导出工具剥离为 uniqueID，预览将回退系统字栈")

print(json.dumps({
    "version": as_text(meta.get("version")),
    "appVersion": as_text(meta.get("appVersion")),
    "artboards": artboards,
    "imageCount": image_count,
    "maskedCount": stats.get("masked", 0),
    "rotatedCount": stats.get("rotated", 0),
    "invisibleCount": stats.get("invisible", 0),
    "classes": classes,
    "unknownClasses": unknown,
    "fonts": fontnames,
    "colors": [{"color": c, "count": n} for c, n in top(stats.get("colors"), 20)],
    "fontSizes": [{"size": float(s), "count": n} for s, n in top(stats.get("fontsizes"), 12)],
    "warnings": warnings,
}, ensure_ascii=False))
)PY";

// A value of another kind counts as missing, so callers have one case to handle. The pointer leads
// into obj and is good only as long as obj lives.
const json::Node* member(const json::Node& obj, std::string_view key, Kind kind) {
  if (!obj.is_object()) return nullptr;
  const json::Node* n = obj.find(key);
  return n && n->kind == kind ? n : nullptr;
}

// Takes unsigned whole numbers only; a negative number or a fraction yields no value rather than a
// rounded one.
std::optional<uint64_t> count_of(const json::Node& obj, std::string_view key) {
  if (const json::Node* n = member(obj, key, Kind::Uint)) return n->uint_value;
  return std::nullopt;
}

std::string text_of(const json::Node& obj, std::string_view key) {
  const json::Node* n = member(obj, key, Kind::String);
  return n ? n->text : std::string();
}

// Accepts each numeric kind, as 812 and 812.5 need not be stored alike. A null node is allowed, so
// the result of find can be passed straight in.
std::optional<double> number_of(const json::Node* n) {
  if (!n) return std::nullopt;
  switch (n->kind) {
    case Kind::Uint: return static_cast<double>(n->uint_value);
    case Kind::Int: return static_cast<double>(n->int_value);
    case Kind::Float: return n->float_value;
    default: return std::nullopt;
  }
}

// A name whose value is no unsigned number is kept with count 0, so the class or font still shows
// up. For a repeated name the last value wins.
CountMap count_map(const json::Node& report, std::string_view key) {
  CountMap out;
  if (const json::Node* obj = member(report, key, Kind::Object))
    for (const auto& [name, value] : obj->members)
      out.insert_or_assign(name, value.kind == Kind::Uint ? value.uint_value : 0);
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Never fails: an item that is not an object becomes artboard 0, unnamed, 375 by 812, and
// suggested for skipping because it has no layer count.
SketchArtboard read_artboard(const json::Node& item) {
  SketchArtboard a;
  a.index = count_of(item, "index").value_or(0);
  a.name = text_of(item, "name");
  a.page = text_of(item, "page");
  const json::Node* w = item.is_object() ? item.find("width") : nullptr;
  const json::Node* h = item.is_object() ? item.find("height") : nullptr;
  a.width = number_of(w).value_or(375);
  a.height = number_of(h).value_or(812);
  // Kept as an optional so that skip_reason sees whether the count was there; the stored
  // layerCount is 0 either way.
  const auto layers = count_of(item, "layerCount");
  a.layerCount = layers.value_or(0);
  // Strictly greater: a height of 1200 is not a long page, 1201 is.
  a.isLongPage = a.height > 1200;
  a.skipReason = skip_reason(a.name, layers);
  // Derived from the reason, so the flag and the text cannot disagree.
  a.suggestedSkip = !a.skipReason.empty();
  a.deviceKind = std::string(device_kind(a.width));
  return a;
}

}  // namespace

// The lower bounds are inclusive: 375 is a phone, 600 and 959 are tablets, 960 is a pc.
// generate_html labels its pages through this function too, so a change of limits affects both.
std::string_view device_kind(double width) {
  if (width >= 960) return "pc";
  if (width >= 600) return "tablet";
  return "phone";
}

// The first match wins, and an empty result means keep the artboard. A missing or zero layer count
// comes before any name test, so an empty board called "封面" is reported as empty. Latin words are
// sought in the lower-cased name and as parts of words, so "Symbols" matches "symbol".
std::string skip_reason(std::string_view name, std::optional<uint64_t> layer_count) {
  if (!layer_count || *layer_count == 0) return "空画板";
  const std::string lower = core::lower_unicode(name);
  if (contains(name, "封面") || contains(lower, "cover")) return "封面页";
  if (contains(name, "规范") || contains(name, "组件") || contains(lower, "symbol") || contains(lower, "styleguide"))
    return "规范/组件板";
  // Both parts must occur, but need not be adjacent: "状态展示板" matches, "状态" alone does not.
  if (contains(name, "状态") && contains(name, "板")) return "状态变体板";
  return "";
}

// Keeps the report's order, which the script sorts by falling count. An entry lacking a text
// colour or a valid count is dropped, not filled with a default.
std::vector<SketchColorStat> read_color_stats(const json::Node& report) {
  std::vector<SketchColorStat> out;
  if (const json::Node* arr = member(report, "colors", Kind::Array))
    for (const json::Node& item : arr->items) {
      const json::Node* color = member(item, "color", Kind::String);
      const auto count = count_of(item, "count");
      if (color && count) out.push_back({color->text, *count});
    }
  return out;
}

// Works like read_color_stats, except that the size may be a whole number or a fraction.
std::vector<SketchFontSizeStat> read_font_size_stats(const json::Node& report) {
  std::vector<SketchFontSizeStat> out;
  if (const json::Node* arr = member(report, "fontSizes", Kind::Array))
    for (const json::Node& item : arr->items) {
      const auto size = number_of(item.is_object() ? item.find("size") : nullptr);
      const auto count = count_of(item, "count");
      if (size && count) out.push_back({*size, *count});
    }
  return out;
}

// Reads leniently throughout, so a report of another shape, even one that is no object, yields an
// empty scan and not an error.
SketchScan read_report(const json::Node& report) {
  SketchScan s;
  s.version = text_of(report, "version");
  s.appVersion = text_of(report, "appVersion");
  if (const json::Node* arr = member(report, "artboards", Kind::Array))
    for (const json::Node& item : arr->items) s.artboards.push_back(read_artboard(item));
  s.imageCount = count_of(report, "imageCount").value_or(0);
  s.maskedCount = count_of(report, "maskedCount").value_or(0);
  s.rotatedCount = count_of(report, "rotatedCount").value_or(0);
  s.invisibleCount = count_of(report, "invisibleCount").value_or(0);
  s.classes = count_map(report, "classes");
  s.unknownClasses = count_map(report, "unknownClasses");
  s.fonts = count_map(report, "fonts");
  s.colors = read_color_stats(report);
  s.fontSizes = read_font_size_stats(report);
  if (const json::Node* arr = member(report, "warnings", Kind::Array))
    for (const json::Node& item : arr->items)
      if (item.is_string()) s.warnings.push_back(item.text);
  return s;
}

std::string_view scan_script() { return kScanScript; }

// The file is checked first, before find_python starts any process. The project is only passed on
// to find_skill_dir, which does not use it.
Result<SketchScan> scan_sketch(std::string_view src_path, const std::optional<std::string>& project) {
  const fs::path src{std::string(core::trim_unicode_space(src_path))};
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) return fail("所选 .sketch 文件不存在");
  auto python = find_python();
  if (!python) return fail("未检测到 Python 3，请先安装 python3");
  auto skill = find_skill_dir(project);
  if (!skill) return fail("未找到 sketch-to-web 技能目录，请先在「Skills」中导入 sketch-to-web");

  // The script prints non-ASCII text unescaped, so it depends on the UTF-8 mode run_python
  // switches on.
  auto run = run_python(python->first, {"-c", std::string(kScanScript), (*skill / "scripts").string(), src.string()});
  if (!run) return fail(fmt::format("启动 Python 盘点失败: {}", run.error()));
  if (run->exit_code != 0) {
    // A Python traceback goes to stderr; stdout is the fallback when that is blank.
    std::string why = trimmed_text(run->stderr);
    if (why.empty()) why = trimmed_text(run->stdout);
    return fail(fmt::format("盘点 .sketch 失败: {}", why));
  }
  // Invalid bytes are replaced first, so one bad byte in a name does not by itself make the report
  // unreadable.
  auto report = json::parse(core::utf8_lossy(run->stdout));
  if (!report) return fail(fmt::format("解析盘点 JSON 失败: {}", report.error()));

  SketchScan scan = read_report(*report);
  scan.srcPath = fsx::path_text(src);
  const std::string name = src.filename().string();
  // A name that is empty or not valid UTF-8 is replaced by a fixed one, which keeps the field
  // usable as text.
  scan.fileName = core::is_valid_utf8(name) && !name.empty() ? name : "design.sketch";
  return scan;
}

}  // namespace kovra::sketch
