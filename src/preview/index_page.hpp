// The self-contained index page over the generated prototype pages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "preview/prototype_server.hpp"
#include "preview/sketch_scan.hpp"

namespace kovra::sketch {

// "&", "<", ">" and the double quote as entities.
std::string escape_html(std::string_view text);

// JSON text safe inside a script element ("<" written as \u003c).
std::string script_safe_json(std::string_view json_text);

std::string render_index_page(std::string_view title, const std::vector<PrototypePage>& pages,
                              const std::vector<std::string>& skipped, const std::vector<SketchColorStat>& colors,
                              const std::vector<SketchFontSizeStat>& sizes);

}  // namespace kovra::sketch
