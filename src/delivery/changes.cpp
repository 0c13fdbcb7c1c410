#include "delivery/changes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/path_guard.hpp"
#include "core/text.hpp"
#include "delivery/flags.hpp"
#include "delivery/proofs.hpp"
#include "engineering/delivery.hpp"
#include "git/runner.hpp"
#include "platform/run.hpp"
#include "runtime/worker.hpp"

namespace kovra::delivery {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReviewPathLimit = 500;

// `entry` is `path` or one of its folders, name by name.
bool is_within(const fs::path& entry, const fs::path& path) {
  auto e = entry.begin(), p = path.begin();
  for (; e != entry.end(); ++e, ++p) {
    if (e->empty()) continue;  // a trailing separator
    if (p == path.end() || *e != *p) return false;
  }
  return true;
}

bool listed_as_file(const std::vector<ScopeEntry>& scope, const fs::path& resolved) {
  return std::any_of(scope.begin(), scope.end(),
                     [&](const ScopeEntry& e) { return !e.folder && e.path == resolved; });
}

bool allowed(const std::vector<ScopeEntry>& scope, const fs::path& resolved) {
  return std::any_of(scope.begin(), scope.end(), [&](const ScopeEntry& e) {
    return e.path == resolved || (e.folder && is_within(e.path, resolved));
  });
}

// git on a private index; the worktree's own index is never touched.
Result<std::string> git_with_index(const fs::path& folder, const fs::path& index, const std::vector<std::string>& args) {
  platform::RunOptions options = git::git_command(folder);
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env_set["GIT_INDEX_FILE"] = index.string();
  const auto out = KOVRA_TRY(platform::run(options));
  if (out.exit_code != 0)
    return fail(fmt::format("构造交接树失败：{}", core::trim_unicode_space(core::utf8_lossy(out.stderr))));
  return std::string(core::trim_unicode_space(core::utf8_lossy(out.stdout)));
}

// The reviewed changes of the node staged over its input tree.
Result<std::string> snapshot_tree(const fs::path& folder, const std::string& input, const std::set<std::string>& changes) {
  auto dir = KOVRA_TRY(runtime::worker::create_run_dir("handoff"));
  const fs::path index = dir / "index";
  KOVRA_TRY(git_with_index(folder, index, {"read-tree", input}));
  if (!changes.empty()) {
    std::vector<std::string> add = {"--literal-pathspecs", "add", "-A", "--"};
    add.insert(add.end(), changes.begin(), changes.end());
    KOVRA_TRY(git_with_index(folder, index, add));
  }
  return git_with_index(folder, index, {"write-tree"});
}

std::vector<engineering::ScopeEntry> copy_check_list(const std::vector<ScopeEntry>& scope) {
  std::vector<engineering::ScopeEntry> out;
  out.reserve(scope.size());
  for (const auto& e : scope) out.push_back({e.path, e.folder});
  return out;
}

engineering::ReviewEngine review_engine(const std::optional<std::string>& name) {
  const std::string_view engine = name ? core::trim_unicode_space(*name) : std::string_view();
  if (engine == "codex") return engineering::ReviewEngine::Codex;
  if (engine == "claude") return engineering::ReviewEngine::Claude;
  return engineering::ReviewEngine::Default;
}

// A delivery job: its own copy of the input, build jobs limited.
engineering::CheckJob check_job(const CheckInput& input, const fs::path& worktree,
                                const engineering::agy_headless::RunSettings& settings,
                                const std::shared_ptr<std::atomic<bool>>& cancel, const CheckLimits& limits) {
  engineering::CheckJob job;
  job.review_material = input.summary;
  job.settings = settings;
  job.worktree = worktree;
  job.scope = copy_check_list(input.scope);
  job.commands = input.commands;
  job.command_folder = input.folder;
  job.cancel = cancel;
  job.limit_build_jobs = true;
  job.poll = limits.poll;
  job.time_limit = limits.time_limit;
  job.review_poll = limits.review_poll;
  job.codex_review_limit = limits.codex_review_limit;
  job.claude_review_limit = limits.claude_review_limit;
  return job;
}

}  // namespace

Result<std::set<std::string>> check_review_scope(const fs::path& folder, const std::vector<ScopeEntry>& scope,
                                                 const std::set<std::string>& changes) {
  if (changes.size() > kReviewPathLimit) return fail("改动文件超过自动评审上限");
  for (const auto& path : changes) {
    const fs::path resolved = KOVRA_TRY(app::workdir_path_guard(folder, fs::path(path)));
    if (is_sensitive_path(path) && !listed_as_file(scope, resolved))
      return fail(fmt::format("实际改动涉及敏感入口：{}。请将该文件单独列入允许范围，重新核对并确认后再执行。", path));
    if (!allowed(scope, resolved)) return fail("改动超出批准范围：" + path);
  }
  return changes;
}

Result<std::set<std::string>> review_scope_changes(const Record& record, const fs::path& folder,
                                                   const std::vector<ScopeEntry>& scope) {
  std::set<std::string> changes;
  if (!record.dag) {
    changes = KOVRA_TRY(all_changes(folder));
  } else {
    // Staged against the handed-in tree, so the predecessors' changes are not the node's.
    changes = KOVRA_TRY(worktree_changes(folder));
    changes.merge(KOVRA_TRY(git_list_z(
        folder, {"diff", "--cached", "--no-ext-diff", "--no-renames", "--name-only", "-z", record.dag->input, "--"})));
  }
  return check_review_scope(folder, scope, changes);
}

std::string pretty_findings(const std::vector<engineering::Finding>& findings) {
  json::Json list = json::Json::array();
  for (const auto& f : findings) list.push_back(engineering::finding_json(f));
  return json::dump_file(list);
}

Result<engineering::CheckResult> run_acceptance_step(const CheckInput& input, const fs::path& worktree,
                                                     const engineering::agy_headless::RunSettings& settings,
                                                     const std::shared_ptr<std::atomic<bool>>& cancel,
                                                     const CheckLimits& limits) {
  return engineering::checks::run_check_job(check_job(input, worktree, settings, cancel, limits));
}

Result<engineering::CheckResult> run_review_job(const CheckInput& input, const fs::path& worktree,
                                                const std::string& verified_revision,
                                                const std::optional<std::string>& review_model, const Record& record,
                                                const engineering::agy_headless::RunSettings& settings,
                                                const std::shared_ptr<std::atomic<bool>>& cancel,
                                                const CheckLimits& limits) {
  engineering::CheckJob job = check_job(input, worktree, settings, cancel, limits);
  job.review = true;
  job.expected_version = verified_revision;
  job.review_engine = review_engine(record.request.reviewEngine);
  job.review_model = review_model;
  job.session_model = record.request.sessionModel;
  return engineering::checks::run_check_job(job);
}

Status snapshot_handoff_tree(Record& record, const fs::path& folder, const std::string& verified,
                             const std::vector<ScopeEntry>& scope) {
  if (!record.dag) return {};
  const auto changes = KOVRA_TRY(review_scope_changes(record, folder, scope));
  const std::string input = record.dag->input;
  const std::string tree = KOVRA_TRY(snapshot_tree(folder, input, changes));
  if (tree == input) return fail("本节点没有可交接的实际改动");
  const auto handed = KOVRA_TRY(
      git_list_z(folder, {"diff", "--name-only", "--no-renames", "--no-ext-diff", "-z", input, tree, "--"}));
  KOVRA_TRY(check_review_scope(folder, scope, handed));
  if (KOVRA_TRY(engineering::delivery::worktree_version(folder)) != verified)
    return fail("生成交接树时内容发生变化，已暂停");
  record.dag->output = tree;
  record.dag->verified = verified;
  return {};
}

}  // namespace kovra::delivery
