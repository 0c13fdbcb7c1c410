#include "scheduler/validate.hpp"

#include <algorithm>
#include <vector>

#include "agents/expert_validation.hpp"
#include "core/sys_error.hpp"
#include "delivery/validate.hpp"
#include "git/roots.hpp"
#include "scheduler/registry.hpp"

namespace kovra::scheduler {

namespace {

namespace fs = std::filesystem;

// "/a/./b/" gives "/", "a", "b". A ".." is kept as written, since resolving it correctly needs the
// file system.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

}  // namespace

Result<fs::path> require_accessible_dir(std::string_view path) {
  const fs::path p{std::string(path)};
  std::error_code ec;
  if (!p.is_absolute() || !fs::is_directory(p, ec) || ec) return fail("请选择可访问的绝对目录");
  fs::path canonical = fs::canonical(p, ec);
  if (ec) return fail(system_error_text(ec.value()));
  return canonical;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool lies_inside(const fs::path& path, const fs::path& folder) {
  const auto p = components(path), f = components(folder);
  // Whole components are compared, so "/a/bc" does not lie inside "/a/b". The size test comes
  // first because std::equal would otherwise run past the end of a shorter `p`.
  return p.size() >= f.size() && std::equal(f.begin(), f.end(), p.begin());
}

Result<std::string> check_workdir_repo(const fs::path& project, const fs::path& work, Request& request,
                                       const std::optional<ExpertRole>& expert) {
  if (request.autoCommit || request.sourceSessionId || request.sessionModel)
    return fail("调度任务不支持自动提交或关联终端会话");
  const fs::path top = KOVRA_TRY(git::show_toplevel(work));
  // The project is compared by main repository, so a linked worktree outside the project folder is
  // accepted, while a subfolder of a worktree is not.
  if (!same_path(top, work) || !same_path(git::main_project_of_worktree(work), git::main_project_of_worktree(project)))
    return fail("工作目录须为所选仓库的工作树根目录");
  if (expert) {
    // Applied before the validation below, so that the final goal and model are what gets checked.
    // An expert without a model clears the request's own one.
    request.goal = expert->role_text + "\n\n" + request.goal;
    request.codingModel = expert->model.empty() ? std::nullopt : std::optional<std::string>(expert->model);
    request.codingFallbackModel.reset();
  }
  KOVRA_TRY(delivery::validate_delivery_request(request, work));
  return delivery::check_base_commit(work, std::nullopt);
}

Result<ValidatedTask> validate_task(app::App& app, const ScheduledTask& task) {
  KOVRA_TRY(require_registered_project(app, task.projectPath));
  const fs::path project = KOVRA_TRY(require_accessible_dir(task.projectPath));
  const fs::path work = KOVRA_TRY(require_accessible_dir(task.workDir));
  // The stored path was saved in resolved form; if a component has since become a link, the
  // canonical path differs and the task is refused.
  if (!same_path(work, fs::path(task.workDir))) return fail("工作目录指向已改变，请重新保存任务");
  if (task.kind == "todo") {
    if (task.request || task.expertId || !lies_inside(work, project))
      return fail("内置检查仅限项目内目录，不能指定专家或交付命令");
    return ValidatedTask{};
  }
  if (task.kind != "delivery") return fail("未知任务类型");
  std::optional<agents::ExpertPreset> expert;
  if (task.expertId) {
    expert = KOVRA_TRY(agents::find_expert(task.projectPath, *task.expertId));
    if (expert->permission != "standard") return fail("后台交付仅支持标准权限专家，无法强制执行其他权限");
    const fs::path expert_dir = KOVRA_TRY(require_accessible_dir(expert->workingDir));
    if (!same_path(expert_dir, work)) return fail("专家工作目录和任务工作目录不一致");
  }
  if (!task.request) return fail("请填写交付需求、范围和命令");
  // A copy, because check_workdir_repo rewrites the goal and models. Changing the task's own
  // request would put the role text in front again on each validation.
  Request request = *task.request;
  std::optional<ExpertRole> role;
  if (expert) role = ExpertRole{expert->model, agents::describe_expert(*expert)};
  ValidatedTask out;
  out.base = KOVRA_TRY(check_workdir_repo(project, work, request, role));
  out.request = std::move(request);
  if (expert) out.expert = agents::expert_value(*expert);
  return out;
}

}  // namespace kovra::scheduler
