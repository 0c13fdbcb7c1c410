// Screenshots of generated prototype pages taken by the sketch-to-web skill's
// shoot.py through the preview server, with the problems it reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::sketch {

struct SketchShootReq {
  std::optional<std::string> projectPath;
  std::string htmlDir;
  std::string outDir;
  std::vector<std::string> pages;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;

  static constexpr std::string_view json_name = "struct SketchShootReq";
  static constexpr auto json_fields() {
    using R = SketchShootReq;
    return std::tuple{json::field("projectPath", &R::projectPath), json::required("htmlDir", &R::htmlDir),
                      json::required("outDir", &R::outDir),        json::required("pages", &R::pages),
                      json::field("width", &R::width),             json::field("height", &R::height)};
  }
};

struct SketchShot {
  std::string page;
  std::string file;
  std::string path;
  std::string url;

  static constexpr std::string_view json_name = "struct SketchShot";
  static constexpr auto json_fields() {
    using S = SketchShot;
    return std::tuple{json::field("page", &S::page), json::field("file", &S::file), json::field("path", &S::path),
                      json::field("url", &S::url)};
  }
};

struct SketchShootResult {
  std::string screensDir;
  std::vector<SketchShot> shots;
  std::vector<std::string> badResponses;
  std::vector<std::string> pageErrors;
  std::vector<std::string> failures;
  std::string log;

  static constexpr std::string_view json_name = "struct SketchShootResult";
  static constexpr auto json_fields() {
    using R = SketchShootResult;
    return std::tuple{json::field("screensDir", &R::screensDir),     json::field("shots", &R::shots),
                      json::field("badResponses", &R::badResponses), json::field("pageErrors", &R::pageErrors),
                      json::field("failures", &R::failures),         json::field("log", &R::log)};
  }
};

struct ShootReport {
  std::vector<std::string> badResponses;
  std::vector<std::string> pageErrors;
  std::vector<std::string> failures;
};

// Trimmed, every trailing ".html" removed, empty names dropped; a name that
// is not a plain file name (a separator, "..", a NUL) is refused.
Result<std::vector<std::string>> clean_page_names(const std::vector<std::string>& pages);

ShootReport parse_shoot_output(std::string_view out);

// 320…1920 (430 when absent) and 480…2400 (900 when absent).
uint32_t shot_width(std::optional<uint32_t> width);
uint32_t shot_height(std::optional<uint32_t> height);

Result<SketchShootResult> sketch_shoot(const SketchShootReq& req);

}  // namespace kovra::sketch
