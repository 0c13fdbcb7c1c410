// Expert presets: the preset record, its file experts.json in the data
// folder (project path -> presets), the expert lock that serialises every
// change of that file, and the instruction text a preset turns into.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::agents {

struct ExpertPreset {
  std::string id;
  std::string revision;
  std::string name;
  std::string workingDir;
  std::string prompt;
  std::string model;
  std::vector<std::string> skills;
  std::vector<std::string> mcp;
  std::string permission;
  std::string output;

  // All ten keys are required; strict_expert() also refuses any other key.
  static constexpr std::string_view json_name = "struct ExpertPreset";
  static constexpr auto json_fields() {
    using E = ExpertPreset;
    return std::tuple{json::required("id", &E::id),
                      json::required("revision", &E::revision),
                      json::required("name", &E::name),
                      json::required("workingDir", &E::workingDir),
                      json::required("prompt", &E::prompt),
                      json::required("model", &E::model),
                      json::required("skills", &E::skills),
                      json::required("mcp", &E::mcp),
                      json::required("permission", &E::permission),
                      json::required("output", &E::output)};
  }
  bool operator==(const ExpertPreset&) const = default;
};

// A preset read under the file's rules: the ten keys, each once, nothing else.
// This is the type of a `preset` command argument.
struct StrictExpert {
  ExpertPreset preset;
};

using ExpertsMap = std::map<std::string, std::vector<ExpertPreset>>;

// The value form (keys in byte order), kept by the scheduler as its snapshot.
json::Json expert_value(const ExpertPreset& preset);

// <data folder>/experts.json
std::filesystem::path experts_file();

Result<ExpertsMap> parse_experts_file(std::string_view bytes);
// Pretty-printed (two spaces), projects in byte order, no final line feed.
std::string serialize_experts_file(const ExpertsMap& map);
// A missing file is an empty map; read afresh on every call.
Result<ExpertsMap> load_experts_file();

// The canonical folder of the project registered with exactly this path.
Result<std::string> check_expert_project(std::string_view project_path);
Result<std::vector<ExpertPreset>> experts_for_project(std::string_view project_path);

// "专家角色：name\nprompt[\n请加载技能：a、b][\n请使用 MCP 服务：x、y]\n输出格式：output"
std::string describe_expert(const ExpertPreset& preset);

// Holds the expert lock. A holder that unwinds with an exception poisons it:
// every later lock_experts() fails with "专家配置锁异常".
class ExpertLockGuard {
 public:
  ExpertLockGuard(ExpertLockGuard&&) = default;
  ExpertLockGuard& operator=(ExpertLockGuard&&) = delete;
  ~ExpertLockGuard();

 private:
  friend Result<ExpertLockGuard> lock_experts();
  explicit ExpertLockGuard(std::unique_lock<std::mutex> lock);
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

Result<ExpertLockGuard> lock_experts();

// Under the expert lock: the preset (already validated) stored for the
// project, new (empty id) or replacing the stored one with the same id and
// revision; it gets a new revision and goes to the end of the list.
Status store_expert(std::string_view project_path, ExpertPreset preset);

// Under the expert lock: removes the stored preset with that id and revision.
Status delete_expert(std::string_view project_path, std::string_view expert_id, std::string_view revision);

}  // namespace kovra::agents

namespace kovra::json {

template <>
struct Codec<agents::StrictExpert> {
  static Result<agents::StrictExpert> read(const Node& n, const Context& c);
  static Json write(const agents::StrictExpert& v, const Context& c) {
    return Codec<agents::ExpertPreset>::write(v.preset, c);
  }
};

}  // namespace kovra::json
