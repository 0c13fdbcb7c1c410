// Prototype folders served over HTTP on 127.0.0.1, one server per folder, and
// the preview plan of a mounted folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::sketch {

struct PrototypePage {
  uint64_t index = 0;
  std::string file;
  std::string title;
  std::string page;
  std::string deviceKind;
  double width = 0;
  double height = 0;
  std::string url;

  static constexpr std::string_view json_name = "struct PrototypePage";
  static constexpr auto json_fields() {
    using P = PrototypePage;
    return std::tuple{json::field("index", &P::index),   json::field("file", &P::file),
                      json::field("title", &P::title),   json::field("page", &P::page),
                      json::field("deviceKind", &P::deviceKind), json::field("width", &P::width),
                      json::field("height", &P::height), json::field("url", &P::url)};
  }
};

struct PreviewPlan {
  std::string rootDir;
  std::string serveDir;
  std::string kind;
  std::string title;
  uint16_t previewPort = 0;
  std::string previewBaseUrl;
  std::string indexUrl;
  std::vector<PrototypePage> pages;

  static constexpr std::string_view json_name = "struct PreviewPlan";
  static constexpr auto json_fields() {
    using P = PreviewPlan;
    return std::tuple{json::field("rootDir", &P::rootDir),         json::field("serveDir", &P::serveDir),
                      json::field("kind", &P::kind),               json::field("title", &P::title),
                      json::field("previewPort", &P::previewPort), json::field("previewBaseUrl", &P::previewBaseUrl),
                      json::field("indexUrl", &P::indexUrl),       json::field("pages", &P::pages)};
  }
};

// A regular file (links followed): never a folder, a pipe or a device.
bool is_plain_file(const std::filesystem::path& p);

// The text with every trailing ".html" removed.
std::string trim_html_suffix(std::string_view name);

// The Content-Type of a file name by its extension.
std::string_view content_type_of(std::string_view file_name);

// A file name as a segment of a URL's path that resolve_index reads back as
// the name: "%", "?" and "#" percent-encoded, everything else as it is.
std::string url_segment(std::string_view name);

// The file a request target names inside `base`, its path percent-decoded;
// none when it names nothing, a folder, or a place outside `base`, or when
// its escapes do not read.
std::optional<std::filesystem::path> resolve_index(const std::filesystem::path& base, std::string_view target);

// The port of the server of `dir` (started when there is none); with
// `screens`, that folder is served under "/__screens/" as well.
Result<uint16_t> start_preview_server(const std::filesystem::path& dir,
                                      const std::optional<std::filesystem::path>& screens = std::nullopt);

Result<PreviewPlan> build_preview_plan(std::string_view folder);

// Whether the server of `dir` still runs on `port` and has an index page.
Status check_preview(std::string_view dir, uint16_t port);

// Stops and forgets every server on `port`.
void close_preview(uint16_t port);

}  // namespace kovra::sketch
