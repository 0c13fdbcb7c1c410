/*
 * Reads a project's review cards, records decisions and feedback on them, and turns one card into
 * text for a gateway summary. Calls that take a project path first resolve it to the project key,
 * and both queries filter on that key, so an id from another project finds nothing. The verdict
 * and reason live in the episode row and the wording in the card row, so listing joins the two
 * tables while a decision updates just the episode. Reasons and feedback go through
 * check_sensitive_text and are refused, not stored, when it redacts them.
 */
#include "review/inbox.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "summary.hpp"

namespace kovra::review {

namespace {

using core::sqlite::Database;
using core::sqlite::Statement;

// Stands in for the underlying SQLite error, which is dropped before it reaches the user.
constexpr std::string_view kStoreFailed = "审核数据库读写失败";

Result<std::optional<std::string>> optional_text(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::optional<std::string>();
  return std::optional<std::string>(KOVRA_TRY(row.column_text(column)));
}

// The column numbers follow the SELECT list in read_cards, so a change to one needs the same
// change in the other. The added opinion line exists in the returned card alone; the stored
// evidence stays as it was inserted.
Result<ReviewCard> card_from_row(const Statement& row) {
  ReviewCard card;
  card.id = KOVRA_TRY(row.column_text(0));
  card.title = KOVRA_TRY(row.column_text(1));
  card.summary = KOVRA_TRY(row.column_text(2));
  card.status = KOVRA_TRY(row.column_text(3));
  card.evidence = KOVRA_TRY(json::read_text<std::vector<std::string>>(KOVRA_TRY(row.column_text(4))));
  card.sessionId = KOVRA_TRY(optional_text(row, 5));
  const auto reason = KOVRA_TRY(optional_text(row, 6));
  // An approval without a reason binds an empty text in review_decide, so empty counts as no
  // reason just as NULL does.
  if (reason && !reason->empty()) card.evidence.push_back("审核意见 · " + *reason);
  return card;
}

// A delivery task's undecided card is listed only while it is the task's
// newest: a resumed task's card of its pause stays stored but is not shown
// beside the new one. Decided cards are always listed.
Result<std::vector<ReviewCard>> read_cards(Database& store, std::string_view project_key) {
  // A NULL verdict means undecided and is read as 'pending'. With undecided episodes at rowids 3
  // and 7 of one task, just 7 is listed; once 3 is decided, both are. Episodes without a task,
  // such as session feedback, pass the first condition and are not compared with others.
  auto row = KOVRA_TRY(store.prepare(
      "SELECT c.id, c.title, c.summary, COALESCE(e.human_verdict,'pending'), c.evidence, e.session_id, e.reason "
      "FROM review_cards c JOIN episodes e USING(project_key,id) WHERE c.project_key=?1 "
      "AND (e.task_id IS NULL OR e.human_verdict IS NOT NULL OR e.rowid=(SELECT MAX(l.rowid) FROM episodes l "
      "WHERE l.project_key=?1 AND l.task_id=e.task_id)) ORDER BY e.rowid DESC"));
  // ?1 appears twice in the query, so this one bind covers the subquery too.
  KOVRA_TRY(row.bind(1, project_key));
  std::vector<ReviewCard> cards;
  while (KOVRA_TRY(row.step()) == Statement::Step::row) cards.push_back(KOVRA_TRY(card_from_row(row)));
  return cards;
}

bool task_or_commit_line(std::string_view line) {
  return line.starts_with("任务 ") || line.starts_with("本地提交 ");
}

}  // namespace

// One card whose evidence is not valid JSON makes read_cards fail, and with it the whole list.
Result<std::vector<ReviewCard>> list_cards(Database& store, std::string_view project_key) {
  auto cards = read_cards(store, project_key);
  if (!cards) return fail(std::string(kStoreFailed));
  return std::move(*cards);
}

Result<std::vector<ReviewCard>> project_cards(app::AppState& state, std::string_view project_path) {
  const std::string key = KOVRA_TRY(resolve_project_key(state, project_path));
  auto store = KOVRA_TRY(open_store());
  return list_cards(store, key);
}

Status review_decide(app::AppState& state, std::string_view project_path, std::string_view id,
                     std::string_view verdict, const std::optional<std::string>& reason) {
  const std::string key = KOVRA_TRY(resolve_project_key(state, project_path));
  auto store = KOVRA_TRY(open_store());
  if (verdict != "approved" && verdict != "rejected") return fail("无效审核决定");
  // A missing reason and an empty one are treated alike from here on.
  const std::string_view given = reason ? std::string_view(*reason) : std::string_view();
  // Blank characters alone do not count as a reason for a rejection; an approval may go without
  // one.
  if (verdict == "rejected" && core::trim_unicode_space(given).empty()) return fail("请填写退回意见");
  const std::string guarded = KOVRA_TRY(check_sensitive_text(given));
  if (guarded == kRedacted) return fail("审核意见可能含有敏感信息，请删去后重试");

  auto update = [&]() -> Result<int64_t> {
    // The IS NULL condition makes a decision final: of two decisions on one card, the second
    // matches no row and cannot overwrite the first.
    auto stmt = KOVRA_TRY(store.prepare(
        "UPDATE episodes SET human_verdict=?,reason=?,decided_at=unixepoch() "
        "WHERE project_key=? AND id=? AND human_verdict IS NULL"));
    KOVRA_TRY(stmt.bind(1, verdict));
    KOVRA_TRY(stmt.bind(2, std::string_view(guarded)));
    KOVRA_TRY(stmt.bind(3, std::string_view(key)));
    KOVRA_TRY(stmt.bind(4, id));
    KOVRA_TRY(stmt.step());
    return store.changes();
  };
  auto changed = update();
  if (!changed) return fail(std::string(kStoreFailed));
  // An unknown id and an already decided card both change zero rows, hence the one message for the
  // two cases.
  if (*changed == 0) return fail("审核卡不存在或已处理");
  return {};
}

Status review_feedback(app::AppState& state, std::string_view project_path, std::string_view session_id,
                       std::string_view text) {
  const std::string key = KOVRA_TRY(resolve_project_key(state, project_path));
  if (!session_id_known(project_path, session_id)) return fail("无法确认会话归属当前项目");
  const std::string guarded = KOVRA_TRY(check_sensitive_text(text));
  if (guarded == kRedacted) return fail("反馈可能包含敏感信息，请删去后再保存");
  // Tested after the guard because the guard trims: feedback of blanks alone arrives here as an
  // empty string.
  if (guarded.empty()) return fail("请输入会话反馈");
  ReviewCard card;
  card.id = core::random_uuid();
  card.title = "会话反馈";
  card.summary = guarded;
  card.evidence = {"用户标记"};
  card.sessionId = std::string(session_id);
  auto store = KOVRA_TRY(open_store());
  // Without an origin the episode is stored with source 'session' and no verdict, so the feedback
  // shows up as a pending card that can be decided like the others.
  return insert_episode(store, key, card, std::nullopt);
}

// The lines are views into the card, which must stay alive until guard_lines has built its own
// string. With the default guard a sensitive line becomes kRedacted, and one line over the limit
// fails the whole call.
Result<std::string> summary_material(const ReviewCard& card) {
  std::vector<std::string_view> lines = {card.title, card.summary};
  for (const std::string& line : card.evidence)
    if (!task_or_commit_line(line)) lines.push_back(line);
  return guard_lines(lines, {});
}

Result<std::string> review_summarize(app::App& app, std::string_view project_path, std::string_view id) {
  auto* state = app.try_state<app::AppState>();
  if (state == nullptr) return fail("应用尚未就绪");
  // The connection closes before the gateway is asked.
  const auto cards = KOVRA_TRY(project_cards(*state, project_path));
  // The result points into `cards`, so that vector has to outlive the use of the card below.
  const auto card = std::ranges::find(cards, id, &ReviewCard::id);
  if (card == cards.end()) return fail("审核卡不存在或不属于当前项目");
  const std::string material = KOVRA_TRY(summary_material(*card));
  return summary::summarize_material(app, material, [] { return summary::Clock::now(); });
}

}  // namespace kovra::review
