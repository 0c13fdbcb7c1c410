// The scan of a Sketch design file: its artboards with skip suggestions and its
// style statistics, read through the sketch-to-web skill's dump module.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::sketch {

// One artboard of the scan. A member reaches the JSON only through its entry in json_fields, so a
// new member needs one there as well.
struct SketchArtboard {
  uint64_t index = 0;
  std::string name;
  std::string page;
  // A default-built artboard measures 375 by 812, not zero, so a size that was never filled in
  // cannot be told apart from a real one of that size.
  double width = 375;
  double height = 812;
  uint64_t layerCount = 0;
  bool isLongPage = false;
  // Nothing in the struct ties this flag to skipReason; the code that fills one has to keep the
  // other in step.
  bool suggestedSkip = false;
  std::string skipReason;
  // Starts empty, not "phone", although device_kind would give "phone" for the default width,
  // since 375 lies below 600.
  std::string deviceKind;

  static constexpr std::string_view json_name = "struct SketchArtboard";
  // The entries are built from pointers to members, not from values, so no artboard is needed to
  // call this. The key strings are what JSON readers see: renaming a member is harmless while its
  // key stays, and renaming a key is not.
  static constexpr auto json_fields() {
    using A = SketchArtboard;
    return std::tuple{json::field("index", &A::index),           json::field("name", &A::name),
                      json::field("page", &A::page),             json::field("width", &A::width),
                      json::field("height", &A::height),         json::field("layerCount", &A::layerCount),
                      json::field("isLongPage", &A::isLongPage), json::field("suggestedSkip", &A::suggestedSkip),
                      json::field("skipReason", &A::skipReason), json::field("deviceKind", &A::deviceKind)};
  }
};

// A colour and its count, kept in a vector so that the order of filling survives; a CountMap would
// sort by key instead.
struct SketchColorStat {
  std::string color;
  uint64_t count = 0;

  static constexpr std::string_view json_name = "struct SketchColorStat";
  static constexpr auto json_fields() {
    return std::tuple{json::field("color", &SketchColorStat::color), json::field("count", &SketchColorStat::count)};
  }
};

// The size is a double, so a fractional size such as 13.5 is kept, where a CountMap would need it
// turned into text.
struct SketchFontSizeStat {
  double size = 0;
  uint64_t count = 0;

  static constexpr std::string_view json_name = "struct SketchFontSizeStat";
  static constexpr auto json_fields() {
    return std::tuple{json::field("size", &SketchFontSizeStat::size),
                      json::field("count", &SketchFontSizeStat::count)};
  }
};

using CountMap = std::map<std::string, uint64_t>;

struct SketchScan {
  std::string srcPath;
  std::string fileName;
  std::string version;
  std::string appVersion;
  std::vector<SketchArtboard> artboards;
  uint64_t imageCount = 0;
  uint64_t maskedCount = 0;
  uint64_t rotatedCount = 0;
  uint64_t invisibleCount = 0;
  // A CountMap is a std::map, so its entries run in key order and not by count: "Arial" with 1
  // comes before "Roboto" with 50.
  CountMap classes;
  CountMap unknownClasses;
  CountMap fonts;
  std::vector<SketchColorStat> colors;
  std::vector<SketchFontSizeStat> fontSizes;
  std::vector<std::string> warnings;

  static constexpr std::string_view json_name = "struct SketchScan";
  static constexpr auto json_fields() {
    using S = SketchScan;
    return std::tuple{json::field("srcPath", &S::srcPath),
                      json::field("fileName", &S::fileName),
                      json::field("version", &S::version),
                      json::field("appVersion", &S::appVersion),
                      json::field("artboards", &S::artboards),
                      json::field("imageCount", &S::imageCount),
                      json::field("maskedCount", &S::maskedCount),
                      json::field("rotatedCount", &S::rotatedCount),
                      json::field("invisibleCount", &S::invisibleCount),
                      json::field("classes", &S::classes),
                      json::field("unknownClasses", &S::unknownClasses),
                      json::field("fonts", &S::fonts),
                      json::field("colors", &S::colors),
                      json::field("fontSizes", &S::fontSizes),
                      json::field("warnings", &S::warnings)};
  }
};

// "pc" from 960, "tablet" from 600, else "phone".
std::string_view device_kind(double width);

// The first matching skip reason for an artboard name and layer count ("" for none).
std::string skip_reason(std::string_view name, std::optional<uint64_t> layer_count);

// The returned entries own their strings, so they may outlive the report they were read from.
std::vector<SketchColorStat> read_color_stats(const json::Node& report);
std::vector<SketchFontSizeStat> read_font_size_stats(const json::Node& report);

// The scan of a parsed report; source path and file name are left to the caller.
SketchScan read_report(const json::Node& report);

// The text of the script that prints the report.
std::string_view scan_script();

// A Result, so that a failed scan is told apart from a file with no artboards.
Result<SketchScan> scan_sketch(std::string_view src_path, const std::optional<std::string>& project);

}  // namespace kovra::sketch
