#include "delivery/review_cards.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "core/text.hpp"
#include "delivery/store.hpp"
#include "git/roots.hpp"
#include "review/inbox.hpp"

namespace kovra::delivery {

namespace {

using core::sqlite::Statement;

constexpr std::string_view kReviewKeyPrefix = "rev-";

// Card id to revision task, for the project's canonical folder.
Result<std::map<std::string, std::string>> revision_tasks(std::string_view project_path) {
  const auto folder = KOVRA_TRY(git::canonical_work_dir(std::filesystem::path(std::string(project_path))));
  const std::string project = folder.string();
  if (!core::is_valid_utf8(project)) return fail("项目路径无效");
  auto db = KOVRA_TRY(delivery_store_open());
  auto row = KOVRA_TRY(db.prepare("SELECT card,task FROM revision_dispatch WHERE project=?"));
  KOVRA_TRY(row.bind(1, std::string_view(project)));
  std::map<std::string, std::string> tasks;
  while (KOVRA_TRY(row.step()) == Statement::Step::row)
    tasks.emplace(KOVRA_TRY(row.column_text(0)), KOVRA_TRY(row.column_text(1)));
  return tasks;
}

bool awaits_revision_lookup(const review::ReviewCard& card) {
  return card.status == "rejected" && card.id.starts_with(kReviewKeyPrefix);
}

}  // namespace

Result<std::vector<review::ReviewCard>> review_list(app::AppState& state, std::string_view project_path) {
  auto cards = KOVRA_TRY(review::project_cards(state, project_path));
  if (std::ranges::none_of(cards, awaits_revision_lookup)) return cards;
  const auto tasks = KOVRA_TRY(revision_tasks(project_path));
  for (review::ReviewCard& card : cards)
    if (auto it = tasks.find(card.id); it != tasks.end()) card.revisionTask = it->second;
  return cards;
}

}  // namespace kovra::delivery
