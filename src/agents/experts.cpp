/*
 * Keeps the expert presets of all projects in one JSON file and guards each change to it. A change
 * takes the expert lock, reads the file afresh, edits the map in memory and writes the whole map
 * back, so an error on the way leaves the stored file as it was. Reading alone takes no lock. A
 * preset is changed or removed only by a caller that names its current revision, which keeps a
 * stale copy from overwriting a newer one.
 */
#include "agents/experts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>

#include "app/atomic_write.hpp"
#include "app/config.hpp"
#include "app/paths.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace kovra::agents {

namespace fs = std::filesystem;

namespace {

// The position of a key here is its index in the `seen` array of the StrictExpert reader. A field
// added to ExpertPreset must be added here too, or files that hold it are refused as having an
// unknown field.
constexpr std::array<std::string_view, 10> kKeys = {"id",    "revision", "name", "workingDir", "prompt",
                                                    "model", "skills",   "mcp",  "permission", "output"};

std::mutex g_expert_mu;
// Nothing clears this flag, so once set it refuses changes until the process ends.
std::atomic<bool> g_expert_poisoned{false};

std::string unknown_field(std::string_view key) {
  std::string list;
  for (size_t i = 0; i < kKeys.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", kKeys[i]);
  return fmt::format("unknown field `{}`, expected one of {}", key, list);
}

// The file's bytes; none when it does not exist.
Result<std::optional<std::string>> read_bytes(const fs::path& file) {
  // Cleared first so that an error left by an earlier call is not taken for this one; EIO stands
  // in when the stream fails without setting errno.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int code = errno;
    // Only a missing file counts as no file. Any other failure must stay an error: taken as empty,
    // it would let the next store replace all presets with one.
    if (code == ENOENT) return std::optional<std::string>{};
    return fail(system_error_text(code ? code : EIO));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(system_error_text(errno ? errno : EIO));
  return std::optional<std::string>(std::move(bytes));
}

std::string_view trim(std::string_view s) {
  return core::trim_unicode_space(s);
}

Status write_map(const ExpertsMap& map) {
  return app::atomic_write(experts_file(), serialize_experts_file(map));
}

}  // namespace

json::Json expert_value(const ExpertPreset& p) {
  json::Json v = json::Json::object();
  v["id"] = p.id;
  v["mcp"] = p.mcp;
  v["model"] = p.model;
  v["name"] = p.name;
  v["output"] = p.output;
  v["permission"] = p.permission;
  v["prompt"] = p.prompt;
  v["revision"] = p.revision;
  v["skills"] = p.skills;
  v["workingDir"] = p.workingDir;
  return v;
}

fs::path experts_file() {
  return app::data_dir() / "experts.json";
}

Result<ExpertsMap> parse_experts_file(std::string_view bytes) {
  const json::Node root = KOVRA_TRY(json::parse(bytes));
  if (!root.is_object()) return fail(json::invalid_type(root, "a map"));
  ExpertsMap map;
  for (const auto& [project, list] : root.members) {
    if (!list.is_array()) return fail(json::invalid_type(list, "a sequence"));
    std::vector<ExpertPreset> presets;
    // One bad preset fails the whole file, since a map without it would drop it from the file at
    // the next write.
    for (const json::Node& item : list.items) presets.push_back(KOVRA_TRY(json::read<StrictExpert>(item)).preset);
    // When a project key occurs twice, the later list replaces the earlier one.
    map.insert_or_assign(project, std::move(presets));
  }
  return map;
}

std::string serialize_experts_file(const ExpertsMap& map) {
  json::Json root = json::Json::object();
  for (const auto& [project, list] : map) {
    json::Json arr = json::Json::array();
    for (const auto& p : list) arr.push_back(*json::write(p));
    root[project] = std::move(arr);
  }
  return json::dump_file(root);
}

Result<ExpertsMap> load_experts_file() {
  auto bytes = KOVRA_TRY(read_bytes(experts_file()));
  if (!bytes) return ExpertsMap{};
  auto map = parse_experts_file(*bytes);
  if (!map) return fail("专家配置损坏：" + map.error());
  return map;
}

Result<std::string> check_expert_project(std::string_view project_path) {
  const app::Config config = app::load_config();
  // The text must match exactly: with /p registered, /p/ is not found. The same text, not the
  // canonical folder, is the project's key in the experts map.
  auto it = std::find_if(config.projects.begin(), config.projects.end(),
                         [&](const app::ProjectEntry& p) { return p.path == project_path; });
  if (it == config.projects.end()) return fail("专家所属项目未登记");
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(it->path), ec);
  if (ec) return fail("项目目录不可用：" + system_error_text(ec.value()));
  return canonical.string();
}

Result<std::vector<ExpertPreset>> experts_for_project(std::string_view project_path) {
  KOVRA_TRY(check_expert_project(project_path));
  ExpertsMap map = KOVRA_TRY(load_experts_file());
  auto it = map.find(std::string(project_path));
  if (it == map.end()) return std::vector<ExpertPreset>{};
  return std::move(it->second);
}

std::string describe_expert(const ExpertPreset& p) {
  std::string out = "专家角色：" + p.name + "\n" + p.prompt;
  if (!p.skills.empty()) out += "\n请加载技能：" + fmt::format("{}", fmt::join(p.skills, "、"));
  if (!p.mcp.empty()) out += "\n请使用 MCP 服务：" + fmt::format("{}", fmt::join(p.mcp, "、"));
  out += "\n输出格式：" + p.output;
  return out;
}

// The count of exceptions in flight is taken as a baseline, so a guard made while another
// exception unwinds does not poison the lock when it ends normally.
ExpertLockGuard::ExpertLockGuard(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

ExpertLockGuard::~ExpertLockGuard() {
  // A guard that was moved from owns no lock and sets nothing. The flag is set before the member
  // lock_ is released, so the next holder is sure to see it. A plain error return does not poison.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_expert_poisoned = true;
}

// The mutex is not recursive: a thread that holds the guard must not call store_expert or
// delete_expert, which take it themselves.
Result<ExpertLockGuard> lock_experts() {
  std::unique_lock lock(g_expert_mu);
  if (g_expert_poisoned) return fail("专家配置锁异常");
  return ExpertLockGuard(std::move(lock));
}

Status store_expert(std::string_view project_path, ExpertPreset preset) {
  auto guard = KOVRA_TRY(lock_experts());
  ExpertsMap map = KOVRA_TRY(load_experts_file());
  auto& list = map[std::string(project_path)];
  // A view into preset.name, valid only until the preset is moved into the list below.
  const std::string_view name = trim(preset.name);
  // Names are compared without outer white space, so "A " clashes with "A". The preset's own
  // stored copy is skipped, or saving it under an unchanged name would fail.
  for (const auto& stored : list)
    if (trim(stored.name) == name && stored.id != preset.id) return fail("当前项目已有同名专家");
  if (preset.id.empty()) {
    preset.id = core::random_uuid();
  } else {
    auto it = std::find_if(list.begin(), list.end(), [&](const ExpertPreset& stored) {
      // Two editors load revision r1; the first save turns it into r2, so the second, still naming
      // r1, finds no match and is told to reload.
      return stored.id == preset.id && stored.revision == preset.revision;
    });
    if (it == list.end()) return fail("专家已变更，请重新加载");
    list.erase(it);
  }
  preset.revision = core::random_uuid();
  list.push_back(std::move(preset));
  return write_map(map);
}

Status delete_expert(std::string_view project_path, std::string_view expert_id, std::string_view revision) {
  KOVRA_TRY(check_expert_project(project_path));
  auto guard = KOVRA_TRY(lock_experts());
  ExpertsMap map = KOVRA_TRY(load_experts_file());
  auto found = map.find(std::string(project_path));
  if (found == map.end()) return fail("专家已变更，请重新加载");
  auto& list = found->second;
  auto it = std::find_if(list.begin(), list.end(), [&](const ExpertPreset& stored) {
    return stored.id == expert_id && stored.revision == revision;
  });
  if (it == list.end()) return fail("专家已变更，请重新加载");
  // Removing the last preset leaves the project's key in the file with an empty list.
  list.erase(it);
  return write_map(map);
}

}  // namespace kovra::agents

namespace kovra::json {

Result<agents::StrictExpert> Codec<agents::StrictExpert>::read(const Node& n, const Context& c) {
  // This pass finds unknown and repeated keys; missing keys and wrong types are left to the
  // ExpertPreset reader below, as is a value that is not an object. A second "mcp", for example,
  // finds seen[7] already set and is refused.
  if (n.is_object()) {
    std::array<bool, agents::kKeys.size()> seen{};
    for (const auto& member : n.members) {
      auto k = std::find(agents::kKeys.begin(), agents::kKeys.end(), member.first);
      if (k == agents::kKeys.end()) return fail(agents::unknown_field(member.first));
      auto i = static_cast<size_t>(k - agents::kKeys.begin());
      if (seen[i]) return fail(duplicate_field(member.first));
      seen[i] = true;
    }
  }
  auto preset = Codec<agents::ExpertPreset>::read(n, c);
  if (!preset) return fail(std::move(preset).error());
  return agents::StrictExpert{std::move(*preset)};
}

}  // namespace kovra::json
