// What the machine provides for the sketch workbench: a Python 3 interpreter,
// playwright, the sketch-to-web skill and the two prototype templates; and new
// prototypes laid out from a template.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/run.hpp"
#include "preview/prototype_server.hpp"

namespace kovra::sketch {

struct SketchEnv {
  bool pythonOk = false;
  std::string pythonBin;
  std::string pythonVersion;
  bool playwrightOk = false;
  bool skillOk = false;
  std::string skillDir;
  bool htmlTemplateOk = false;
  bool vueTemplateOk = false;

  static constexpr std::string_view json_name = "struct SketchEnv";
  static constexpr auto json_fields() {
    using S = SketchEnv;
    return std::tuple{json::field("pythonOk", &S::pythonOk),         json::field("pythonBin", &S::pythonBin),
                      json::field("pythonVersion", &S::pythonVersion), json::field("playwrightOk", &S::playwrightOk),
                      json::field("skillOk", &S::skillOk),           json::field("skillDir", &S::skillDir),
                      json::field("htmlTemplateOk", &S::htmlTemplateOk),
                      json::field("vueTemplateOk", &S::vueTemplateOk)};
  }
};

// (candidate as written, the version text it printed).
using Interpreter = std::pair<std::string, std::string>;

// The interpreter candidates, in the order they are tried.
std::span<const std::string_view> python_candidates();

// The first candidate that exits 0 and prints a text holding "Python 3".
std::optional<Interpreter> find_python_among(std::span<const std::string_view> candidates);
std::optional<Interpreter> find_python();

bool has_playwright(const std::string& python);

// The sketch-to-web skill folder of the user's profile (its scripts are run,
// so a previewed project never supplies them).
std::optional<std::filesystem::path> find_skill_dir(const std::optional<std::string>& project);

std::optional<std::filesystem::path> find_template_dir(std::string_view kind, const std::optional<std::string>& project);

Status copy_template_dir(const std::filesystem::path& from, const std::filesystem::path& to);

SketchEnv sketch_env(const std::optional<std::string>& project);

Result<PreviewPlan> prototype_init_template(std::string_view kind, std::string_view dest,
                                            const std::optional<std::string>& project);

// Output bytes as UTF-8 (invalid bytes replaced), trimmed.
std::string trimmed_text(std::string_view bytes);

// Runs an interpreter with PYTHONUTF8=1, no time limit, both streams captured;
// the failure is the system error of the start.
Result<platform::RunOutput> run_python(const std::string& python, std::vector<std::string> args);

}  // namespace kovra::sketch
