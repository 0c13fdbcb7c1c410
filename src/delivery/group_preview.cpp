/*
 * Takes a group from preview to stored rows in two calls. preview_group validates the input and
 * keeps it in the Delivery state under a token; start_group finds it by that token, has
 * create_group validate everything again, and writes the group and its nodes in one transaction.
 * The token becomes the group's id, which makes a repeated start recognisable. Dispatch comes
 * last, once the rows are committed and GROUP_LOCK is released.
 */
#include "delivery/group_preview.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "delivery/flags.hpp"
#include "delivery/group_nodes.hpp"
#include "delivery/start.hpp"
#include "delivery/store.hpp"
#include "git/roots.hpp"

namespace kovra::delivery::groups {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Database;
using core::sqlite::Statement;

// Compares codes only; acknowledged codes that match no flag are ignored, and without flags an
// empty list passes.
Status check_acknowledged(const std::vector<Flag>& flags, const std::vector<std::string>& ack_flags) {
  for (const auto& flag : flags)
    if (std::find(ack_flags.begin(), ack_flags.end(), flag.code) == ack_flags.end())
      return fail("请逐项确认所有危险项");
  return {};
}

Result<bool> group_exists(Database& db, const std::string& id) {
  auto stmt = KOVRA_TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM delivery_groups WHERE id=?)"));
  KOVRA_TRY(stmt.bind(1, std::string_view(id)));
  // SELECT EXISTS yields exactly one row, so the column can be read without testing the step
  // result.
  KOVRA_TRY(stmt.step());
  return KOVRA_TRY(stmt.column_int64(0)) != 0;
}

Result<bool> insert_group(Database& db, const PreviewEntry& entry, const std::string& source) {
  auto stmt =
      KOVRA_TRY(db.prepare("INSERT INTO delivery_groups(id,project,source,goal,base,mode)\n"
                           "        VALUES(?,?,?,?,?,'running') ON CONFLICT(id) DO NOTHING"));
  KOVRA_TRY(stmt.bind(1, std::string_view(entry.preview.token)));
  KOVRA_TRY(stmt.bind(2, std::string_view(entry.project)));
  KOVRA_TRY(stmt.bind(3, std::string_view(source)));
  KOVRA_TRY(stmt.bind(4, std::string_view(entry.goal)));
  KOVRA_TRY(stmt.bind(5, std::string_view(entry.preview.base)));
  KOVRA_TRY(stmt.step());
  // False means the id was already there: DO NOTHING changes no row, and create_group then adds no
  // nodes to the existing group.
  return db.changes() == 1;
}

// The node tasks in position order, the integration node last.
Status insert_nodes(Database& db, const PreviewEntry& entry, const std::string& source) {
  const GroupPlan& plan = entry.preview.plan;
  // All nodes of a group have a step or none has, depending on the integration commands.
  const bool with_steps = !plan.integrationCommands.empty();
  auto add = [&](std::uint64_t position, const Request& request, std::vector<std::uint64_t> dependencies,
                 bool integration) -> Status {
    Record record = new_task(new_id(), entry.project, source, entry.preview.base, clone_request(request), false);
    if (with_steps) record.dag = Step{std::move(dependencies), integration, "", "", ""};
    return insert_node(db, entry.preview.token, position, 1, std::move(record));
  };
  for (std::size_t i = 0; i < entry.requests.size(); ++i)
    KOVRA_TRY(add(i, entry.requests[i], plan.dependencies.at(i), false));
  if (auto integration = integration_request(plan.integrationCommands, entry.requests)) {
    // The integration node depends on every request: with three of them it sits at position 3 and
    // depends on 0, 1 and 2.
    std::vector<std::uint64_t> all(entry.requests.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    KOVRA_TRY(add(entry.requests.size(), *integration, std::move(all), true));
  }
  return {};
}

}  // namespace

Result<GroupPreview> preview_group(app::App& app, Delivery& state, PreviewInput input) {
  // 1 to 4.
  const fs::path project = KOVRA_TRY(git::canonical_work_dir(input.projectPath));
  KOVRA_TRY(require_registered_project(app, project));
  const fs::path source = KOVRA_TRY(git::canonical_work_dir(input.sourcePath));
  GroupPlan plan;
  // Without given dependencies each request gets an empty list, making all nodes independent while
  // still meeting validate_group's count check.
  plan.dependencies = input.dependencies.value_or(DependencyLists(input.requests.size()));
  plan.integrationCommands = input.integrationCommands.value_or(std::vector<Command>{});
  // 5, 6.
  GroupPreview preview = KOVRA_TRY(validate_group(project, source, input.goal, input.requests, plan));
  // A draft made against another commit is refused; without a draft base the test is skipped.
  if (input.draftBase && *input.draftBase != preview.base)
    return fail("AI 拆解后的来源提交已变化，请重新拆解或手动核对新基线");
  // 7 to 10.
  const std::string project_text = project.string();
  if (!core::is_valid_utf8(project_text)) return fail("项目路径编码无效");
  // Stored only after every check has passed. The requests can be moved because validation is done
  // with them, while the preview is copied since it is also returned.
  store_preview(state.previews, PreviewEntry{project_text, source, input.goal, std::move(input.requests), preview, {}},
                std::chrono::steady_clock::now());
  return preview;
}

json::Json preview_reply(const GroupPreview& preview) {
  json::Json reply = json::Json::object();
  reply["token"] = preview.token;
  reply["base"] = preview.base;
  reply["excluded"] = preview.excluded;
  reply["flags"] = serialize_flag(preview.flags);
  return reply;
}

Status create_group(Database& db, const PreviewEntry& entry, const std::vector<std::string>& ack_flags,
                    std::chrono::steady_clock::time_point now) {
  // 1 to 4.
  if (preview_expired(entry, now)) return fail("预览已过期，请重新核对");
  KOVRA_TRY(check_acknowledged(entry.preview.flags, ack_flags));
  // Runs git before the transaction opens, so the store isn't held meanwhile. The repeated check
  // gets a new token, so the results are compared field by field rather than as whole previews.
  const GroupPreview again =
      KOVRA_TRY(validate_group(entry.project, entry.source, entry.goal, entry.requests, entry.preview.plan));
  if (again.base != entry.preview.base || again.excluded != entry.preview.excluded ||
      again.flags != entry.preview.flags)
    return fail("基线、未纳入的文件或危险项有变，请重新预览");
  // 5 to 10; the transaction rolls back when left uncommitted.
  auto transaction = KOVRA_TRY(core::sqlite::Transaction::begin(db));
  const std::string source = entry.source.string();
  if (!core::is_valid_utf8(source)) return fail("来源路径编码无效");
  // If the group row already exists, the nodes are skipped and the commit still succeeds.
  if (KOVRA_TRY(insert_group(db, entry, source))) KOVRA_TRY(insert_nodes(db, entry, source));
  return transaction.commit();
}

Result<std::string> start_group(app::App& app, Delivery& state, const std::string& token,
                                const std::vector<std::string>& ack_flags, bool independent, bool baseline) {
  auto db = KOVRA_TRY(delivery_store_open());
  {
    std::unique_lock lock(GROUP_LOCK);
    // A repeated start finds its group and only dispatches.
    if (!KOVRA_TRY(group_exists(db, token))) {
      // Both confirmations are demanded only for a new group; a repeated start doesn't look at
      // them.
      if (!independent || !baseline) return fail("请确认任务依赖关系及来源基线");
      auto entry = find_preview(state.previews, token);
      if (!entry) return fail("预览已失效，请重新核对");
      KOVRA_TRY(require_registered_project(app, entry->project));
      KOVRA_TRY(create_group(db, *entry, ack_flags, std::chrono::steady_clock::now()));
      // Dropped only after the group is committed, so a failed creation leaves the preview in
      // place for another try.
      take_preview(state.previews, token);
    }
  }
  // Outside the lock's block because dispatch takes GROUP_LOCK too, and a std::mutex can't be
  // locked twice by one thread. If dispatch fails the group stays stored, and calling again with
  // the same token goes straight to dispatch.
  KOVRA_TRY(call_dispatch_next(app));
  return token;
}

}  // namespace kovra::delivery::groups
