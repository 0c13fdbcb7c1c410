// The L2 sidecar: whether python3 and runner.py are there (with the optional
// GEPA package and promptfoo), and one run of the script on a job file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::evolution {

struct SidecarStatus {
  bool pythonAvailable = false;
  std::string pythonPath;
  std::optional<std::string> pythonVersion;
  bool gepaAvailable = false;
  bool promptfooAvailable = false;
  bool sidecarScriptReady = false;
  bool fallbackReady = true;
  std::string detail;

  static constexpr std::string_view json_name = "struct SidecarStatus";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("pythonAvailable", &SidecarStatus::pythonAvailable),
                      required("pythonPath", &SidecarStatus::pythonPath),
                      json::field("pythonVersion", &SidecarStatus::pythonVersion),
                      required("gepaAvailable", &SidecarStatus::gepaAvailable),
                      required("promptfooAvailable", &SidecarStatus::promptfooAvailable),
                      required("sidecarScriptReady", &SidecarStatus::sidecarScriptReady),
                      required("fallbackReady", &SidecarStatus::fallbackReady),
                      required("detail", &SidecarStatus::detail)};
  }
};

struct CaseDiff {
  std::string id;
  std::string title;
  bool oldPassed = false;
  bool newPassed = false;
  std::string note;

  static constexpr std::string_view json_name = "struct CaseDiff";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("id", &CaseDiff::id), required("title", &CaseDiff::title),
                      required("oldPassed", &CaseDiff::oldPassed), required("newPassed", &CaseDiff::newPassed),
                      required("note", &CaseDiff::note)};
  }
};

// What runner.py writes to result.json.
struct SidecarResultFile {
  std::string engineUsed;
  double oldScorePct = 0;
  double newScorePct = 0;
  std::uint32_t metricCallsUsed = 0;
  std::vector<CaseDiff> caseDiffs;

  static constexpr std::string_view json_name = "struct SidecarResultFile";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("engineUsed", &SidecarResultFile::engineUsed),
                      required("oldScorePct", &SidecarResultFile::oldScorePct),
                      required("newScorePct", &SidecarResultFile::newScorePct),
                      required("metricCallsUsed", &SidecarResultFile::metricCallsUsed),
                      required("caseDiffs", &SidecarResultFile::caseDiffs)};
  }
};

// The interpreter the sidecar runs with on this platform.
inline constexpr std::string_view kPython = "python3";

// runner.py in an evolution-engine folder beside the executable or in the
// data folder; never the current or a project folder.
std::optional<std::filesystem::path> locate_sidecar_script();

// Probes afresh on every call; never fails.
SidecarStatus probe_sidecar();

// One run of the script on `job`, its result read from `out`; the result's
// case ids must be `case_ids` in order and its scores finite within 0..100.
Result<SidecarResultFile> run_sidecar(const std::string& python, const std::filesystem::path& script,
                                      const std::filesystem::path& job, const std::filesystem::path& out,
                                      std::uint64_t timeout_secs, const std::vector<std::string>& case_ids);

}  // namespace kovra::evolution
