/*
 * Builds one HTML page by filling the named slots of a constant template. Title and skipped names
 * land in markup, so they pass through HTML escaping. The page, colour and size lists land inside
 * a script element, so they become JSON with "<" rewritten instead. In the browser the template's
 * script reads those three constants and builds the navigation, the framed preview, the grid and
 * the token panel from them. The functions here share nothing but the template and hand back new
 * values, so calls do not affect each other.
 */
#include "preview/index_page.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace kovra::sketch {

namespace {

// Keys of these objects come out in byte order.
using Sorted = nlohmann::json;

// The script reads the short keys that pages_json writes, so a key renamed on one side must be
// renamed on the other. "f" identifies a page: it is kept in the location hash, and a hash that
// matches nothing opens the first page. Frames load "pages/" plus "file", relative to this page.
// The frame size is clamped: 300 x 5000 is shown as 320 x 2400, and a null size gives the lower
// bounds, 320 x 640. The grid is built on the first switch to it. A doubled opening brace in the
// CSS or script would be read as a slot.
constexpr std::string_view kTemplate = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{TITLE}} · 原型聚合页</title>
<style>
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; font: 13px -apple-system, "PingFang SC", "Noto Sans CJK SC", sans-serif; color: #1f2329; background: #f2f3f5; }
body { display: flex; flex-direction: column; }
header { height: 52px; flex: none; display: flex; align-items: center; justify-content: space-between; padding: 0 16px; background: #fff; border-bottom: 1px solid #e5e6eb; }
.head-title { font-size: 15px; font-weight: bold; }
.head-sub { font-size: 12px; color: #86909c; margin-top: 2px; }
.switch { display: flex; border: 1px solid #e5e6eb; border-radius: 6px; overflow: hidden; }
.switch button, .stage-bar button { border: 0; background: #fff; padding: 6px 12px; cursor: pointer; font: inherit; }
.switch button.on { background: #1f2329; color: #fff; }
main { flex: 1; display: flex; min-height: 0; }
nav { width: 252px; flex: none; overflow-y: auto; background: #fff; border-right: 1px solid #e5e6eb; padding: 8px 0; }
.group-head { display: flex; justify-content: space-between; padding: 8px 14px 4px; color: #86909c; font-size: 12px; }
.item { display: flex; justify-content: space-between; align-items: center; padding: 7px 14px; cursor: pointer; }
.item:hover { background: #f7f8fa; }
.item.on { background: #e8f3ff; color: #165dff; }
.tag { font-size: 11px; padding: 1px 6px; border-radius: 4px; background: #f2f3f5; color: #4e5969; }
.tag.hi { background: #165dff; color: #fff; }
.stage { flex: 1; display: flex; flex-direction: column; min-width: 0; }
.stage-bar { height: 44px; flex: none; display: flex; align-items: center; gap: 12px; padding: 0 14px; background: #fff; border-bottom: 1px solid #e5e6eb; }
.stage-bar .grow { flex: 1; color: #86909c; }
.view { flex: 1; overflow: auto; }
#single { display: flex; justify-content: center; align-items: flex-start; padding-top: 16px; }
.device { background: #fff; border: 1px solid #e5e6eb; border-radius: 16px; box-shadow: 0 8px 30px rgba(0,0,0,.08); overflow: hidden; margin-bottom: 16px; }
.device iframe { width: 100%; height: 100%; border: 0; display: block; }
#grid { display: none; grid-template-columns: repeat(auto-fill, minmax(220px, 1fr)); gap: 16px; padding: 16px; align-content: start; }
.card { background: #fff; border: 1px solid #e5e6eb; border-radius: 10px; overflow: hidden; cursor: pointer; }
.card-view { position: relative; aspect-ratio: 390 / 560; overflow: hidden; background: #fafafa; }
.card-view iframe { position: absolute; left: 0; top: 0; border: 0; transform-origin: 0 0; pointer-events: none; }
.card-foot { display: flex; justify-content: space-between; align-items: center; padding: 8px 10px; }
#tokens { position: fixed; right: 16px; bottom: 16px; width: 360px; max-height: 66vh; overflow: auto; background: #fff; border: 1px solid #e5e6eb; border-radius: 10px; box-shadow: 0 8px 30px rgba(0,0,0,.12); padding: 12px 14px; display: none; }
#tokens h4 { margin: 6px 0 8px; font-size: 13px; }
.swatches { display: flex; flex-wrap: wrap; gap: 8px; }
.swatch { width: 72px; font-size: 11px; color: #4e5969; word-break: break-all; }
.swatch i { display: block; height: 28px; border-radius: 4px; border: 1px solid #e5e6eb; margin-bottom: 2px; }
</style>
</head>
<body>
<header>
  <div>
    <div class="head-title">{{TITLE}} · 像素级原型聚合页</div>
    <div class="head-sub">共 {{COUNT}} 页 · 跳过画板：{{SKIPPED}}</div>
  </div>
  <div class="switch"><button id="to-single" class="on">单页预览</button><button id="to-grid">画板总览</button></div>
</header>
<main>
  <nav id="nav"></nav>
  <section class="stage">
    <div class="stage-bar"><b id="cur-title">—</b><span id="cur-dim" class="grow">—</span><button id="toggle-tokens">设计令牌</button><button id="open-new">新窗口打开</button></div>
    <div id="single" class="view"></div>
    <div id="grid" class="view"></div>
  </section>
</main>
<div id="tokens">
  <h4>提取色板（Top 16）</h4>
  <div class="swatches" id="swatches"></div>
  <h4>高频字号</h4>
  <div id="sizes"></div>
</div>
<script>
const PAGES = {{PAGES}};
const COLORS = {{COLORS}};
const SIZES = {{SIZES}};
let cur = PAGES.length ? PAGES[0] : null;
let gridBuilt = false;
const $ = (id) => document.getElementById(id);
const el = (tag, cls, text) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = String(text);
  return e;
};
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

function buildNav() {
  const nav = $("nav");
  nav.textContent = "";
  const groups = new Map();
  for (const p of PAGES) {
    if (!groups.has(p.g)) groups.set(p.g, []);
    groups.get(p.g).push(p);
  }
  for (const [name, list] of groups) {
    const head = el("div", "group-head");
    head.append(el("span", "", name), el("span", "", list.length));
    nav.append(head);
    for (const p of list) {
      const item = el("div", "item" + (cur && cur.f === p.f ? " on" : ""));
      item.append(el("span", "", p.t), el("span", p.dev === "pc" ? "tag hi" : "tag", p.dev === "pc" ? "PC" : "手机"));
      item.addEventListener("click", () => { openPage(p.f); showView("single"); });
      nav.append(item);
    }
  }
}

function openPage(f) {
  if (!PAGES.length) return;
  const p = PAGES.find((x) => x.f === f) || PAGES[0];
  cur = p;
  const stage = $("single");
  stage.textContent = "";
  const frame = el("div", "device");
  frame.style.width = clamp(p.w, 320, 1440) + "px";
  frame.style.height = clamp(p.h, 640, 2400) + "px";
  const iframe = el("iframe");
  iframe.src = "pages/" + p.file;
  frame.append(iframe);
  stage.append(frame);
  $("cur-title").textContent = p.t;
  $("cur-dim").textContent = p.file + " · " + p.w + "x" + p.h;
  location.hash = p.f;
  buildNav();
}

function showView(which) {
  $("to-single").classList.toggle("on", which === "single");
  $("to-grid").classList.toggle("on", which === "grid");
  $("single").style.display = which === "single" ? "flex" : "none";
  $("grid").style.display = which === "grid" ? "grid" : "none";
  if (which === "grid" && !gridBuilt) { gridBuilt = true; buildGrid(); }
}

function buildGrid() {
  const grid = $("grid");
  for (const p of PAGES) {
    const card = el("div", "card");
    const view = el("div", "card-view");
    const iframe = el("iframe");
    iframe.loading = "lazy";
    iframe.src = "pages/" + p.file;
    iframe.style.width = p.w + "px";
    iframe.style.height = Math.max(p.h, 812) + "px";
    view.append(iframe);
    const fit = () => { iframe.style.transform = "scale(" + view.clientWidth / Math.max(p.w, 320) + ")"; };
    new ResizeObserver(fit).observe(view);
    const foot = el("div", "card-foot");
    foot.append(el("span", "", p.t), el("span", p.dev === "pc" ? "tag hi" : "tag", p.w + "x" + p.h));
    card.append(view, foot);
    card.addEventListener("click", () => { openPage(p.f); showView("single"); });
    grid.append(card);
  }
}

function buildTokens() {
  const sw = $("swatches");
  for (const c of COLORS) {
    const s = el("div", "swatch");
    const chip = el("i");
    chip.style.background = c.color;
    s.append(chip, el("span", "", c.color));
    sw.append(s);
  }
  $("sizes").textContent = SIZES.map((s) => s.size + "px (" + s.count + ")").join(" · ");
}

$("to-single").addEventListener("click", () => showView("single"));
$("to-grid").addEventListener("click", () => showView("grid"));
$("toggle-tokens").addEventListener("click", () => {
  const t = $("tokens");
  t.style.display = t.style.display === "block" ? "none" : "block";
});
$("open-new").addEventListener("click", () => { if (cur) window.open("pages/" + cur.file, "_blank"); });
buildTokens();
buildNav();
openPage(decodeURIComponent(location.hash.replace(/^#/, "")));
</script>
</body>
</html>
)HTML";

// JSON has no NaN or infinity, so a non-finite size is written as null. Halves round away from
// zero: 389.5 becomes 390. The result is still a double and prints as 390.0, which the script
// reads as plain 390.
Sorted whole_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return std::round(v);
}

// Unlike whole_or_null this keeps the fraction, so a font size of 13.5 is listed as 13.5px and not
// as 14px.
Sorted float_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Compact JSON, or "[]" when it cannot be written (text that is not UTF-8).
std::string compact_or_empty(const Sorted& value) {
  // With its default error handler dump() throws on invalid UTF-8 instead of replacing the bytes,
  // so one bad string anywhere empties the whole list. The script still receives a valid array and
  // can run.
  try {
    return script_safe_json(value.dump());
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

// Turns the pages into the array the script knows as PAGES. Input order is kept and matters: the
// first page is the default one, and the navigation groups appear in the order their names first
// occur.
std::string pages_json(const std::vector<PrototypePage>& pages) {
  // Starting from an explicit array makes an empty list print as "[]". A default-constructed value
  // would print as null, and the script takes the length of these constants and loops over them.
  Sorted arr = Sorted::array();
  for (const PrototypePage& p : pages) {
    // Trimming serves the blank test alone; a name that is not blank is written untrimmed. " Home"
    // and "Home" therefore form two groups, while "" and "  " both fall under the default group
    // name.
    const bool blank = core::trim_unicode_space(p.page).empty();
    // The library reads a braced list of pairs whose first elements are strings as an object, so
    // every entry has to keep the shape of key, then value.
    arr.push_back(Sorted{{"dev", p.deviceKind},         {"f", trim_html_suffix(p.file)},
                         {"file", p.file},              {"g", blank ? std::string("默认页面") : p.page},
                         {"h", whole_or_null(p.height)}, {"t", p.title},
                         {"w", whole_or_null(p.width)}});
  }
  return compact_or_empty(arr);
}

// Keeps the first 16 entries as given, without sorting: of 20 colours, indexes 0 to 15 are
// written. The panel's heading calls them the top 16, so the caller must pass them with the most
// used first.
std::string colors_json(const std::vector<SketchColorStat>& colors) {
  Sorted arr = Sorted::array();
  for (std::size_t i = 0; i < colors.size() && i < 16; ++i)
    arr.push_back(Sorted{{"color", colors[i].color}, {"count", colors[i].count}});
  return compact_or_empty(arr);
}

// Same scheme as colors_json with a limit of ten, and the order again comes from the caller.
std::string sizes_json(const std::vector<SketchFontSizeStat>& sizes) {
  Sorted arr = Sorted::array();
  for (std::size_t i = 0; i < sizes.size() && i < 10; ++i)
    arr.push_back(Sorted{{"count", sizes[i].count}, {"size", float_or_null(sizes[i].size)}});
  return compact_or_empty(arr);
}

// One pass over the template, so a value never has its own text substituted.
std::string fill(std::string_view tmpl, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  // The extra 4096 bytes are only an allowance for the inserted values; longer ones make the
  // string grow as usual.
  out.reserve(tmpl.size() + 4096);
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const std::size_t open = tmpl.find("{{", pos);
    // Leaving the loop here, or below when the closing braces are missing, loses nothing: the rest
    // from pos onwards is appended after the loop.
    if (open == std::string_view::npos) break;
    const std::size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    // In "a {{X}} b" open is 2 and close is 5, so the key is the one character at index 4 and pos
    // moves on to 7. Spaces inside the braces would count as part of the key.
    const std::string_view key = tmpl.substr(open + 2, close - open - 2);
    out.append(tmpl.substr(pos, open - pos));
    bool found = false;
    // The first entry with a matching key wins. The same entry may serve several slots, as TITLE
    // does in the page title and in the header.
    for (const auto& [k, v] : values)
      if (k == key) {
        out.append(v);
        found = true;
        break;
      }
    // An unknown key is copied out with its braces, so a misspelt slot shows up in the page
    // instead of vanishing.
    if (!found) out.append(tmpl.substr(open, close + 2 - open));
    pos = close + 2;
  }
  // When the template ends with a slot, pos equals its size; substr accepts that and gives an
  // empty tail.
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace

// Works through the input once, so the "&" of an entity just written is not escaped again: "a<b"
// gives "a&lt;b". UTF-8 text passes through intact, because bytes of multi-byte characters never
// equal these ASCII ones. The single quote is left alone, so the result suits element text and
// double-quoted attributes, not single-quoted ones.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string script_safe_json(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (char c : json_text) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

// Picks the escaping by where each value lands. The JSON lists must not go through escape_html,
// since browsers do not decode entities inside a script element and the quotes would arrive as
// "&quot;".
std::string render_index_page(std::string_view title, const std::vector<PrototypePage>& pages,
                              const std::vector<std::string>& skipped, const std::vector<SketchColorStat>& colors,
                              const std::vector<SketchFontSizeStat>& sizes) {
  std::string skipped_text;
  for (const std::string& name : skipped) {
    // The separator goes in before a name once there is text already, so "A" and "B" give "A、B"
    // with nothing trailing.
    if (!skipped_text.empty()) skipped_text += "、";
    skipped_text += name;
  }
  if (skipped.empty()) skipped_text = "无";
  // The skipped names are escaped after joining, which covers the separators and names in one go.
  // The count is that of the pages passed in.
  return fill(kTemplate, {{"TITLE", escape_html(title)},
                          {"COUNT", std::to_string(pages.size())},
                          {"SKIPPED", escape_html(skipped_text)},
                          {"PAGES", pages_json(pages)},
                          {"COLORS", colors_json(colors)},
                          {"SIZES", sizes_json(sizes)}});
}

}  // namespace kovra::sketch
