// A Sketch design file turned into HTML pages by the sketch-to-web skill's
// scripts, with an index page over them, served for preview.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "preview/prototype_server.hpp"

namespace kovra::sketch {

// Carries a generation request in and its outcome back, both listed field by field for JSON.
// generate_html fills blank fields of the request with defaults, gathers the chosen artboards as
// SelectedArtboard values, and has build_page_list turn those into the pages of the result.
struct SketchGenerateReq {
  std::string srcPath;
  // Blank means a folder under the project's 产出, or the application's data folder when there is no
  // project.
  std::string outDir;
  std::optional<std::string> projectPath;
  // Blank falls back to the file name without its extension.
  std::string title;
  // Zero-based positions in the dump's artboards array; empty selects all of them.
  std::vector<uint64_t> selectedIndices;

  static constexpr std::string_view json_name = "struct SketchGenerateReq";
  static constexpr auto json_fields() {
    using R = SketchGenerateReq;
    return std::tuple{json::required("srcPath", &R::srcPath), json::field("outDir", &R::outDir),
                      json::field("projectPath", &R::projectPath), json::field("title", &R::title),
                      json::field("selectedIndices", &R::selectedIndices)};
  }
};

struct SketchGenerateResult {
  std::string outDir;
  // The full dump from the first script, not the filtered copy the pages are made from.
  std::string dumpPath;
  std::string htmlDir;
  uint16_t previewPort = 0;
  std::string previewBaseUrl;
  std::string indexUrl;
  std::vector<PrototypePage> pages;
  // Artboards left out by the selection, in dump order; one without a name appears as an empty
  // string.
  std::vector<std::string> skippedNames;
  std::string log;

  static constexpr std::string_view json_name = "struct SketchGenerateResult";
  static constexpr auto json_fields() {
    using R = SketchGenerateResult;
    return std::tuple{json::field("outDir", &R::outDir),           json::field("dumpPath", &R::dumpPath),
                      json::field("htmlDir", &R::htmlDir),         json::field("previewPort", &R::previewPort),
                      json::field("previewBaseUrl", &R::previewBaseUrl), json::field("indexUrl", &R::indexUrl),
                      json::field("pages", &R::pages),             json::field("skippedNames", &R::skippedNames),
                      json::field("log", &R::log)};
  }
};

// One artboard kept by the selection.
struct SelectedArtboard {
  std::string name;
  std::string page;
  // Position among all artboards of the dump, not among the kept ones.
  uint64_t index = 0;
  // Width and height keep these defaults when the dump holds no number for them.
  double w = 375;
  double h = 812;
};

// Pages p01.html, p02.html, … numbered from `first`.
std::vector<PrototypePage> build_page_list(const std::vector<SelectedArtboard>& selected, uint64_t first,
                                           std::string_view base_url, uint64_t t);

Result<SketchGenerateResult> generate_html(const SketchGenerateReq& req);

}  // namespace kovra::sketch
