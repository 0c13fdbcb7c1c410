/*
 * Maintains the pending proposals and renders them as JSON. The listing runs in three phases:
 * under the lock it prunes and copies what the checks need, without the lock it runs the checks,
 * and under the lock again it removes the stale proposals and renders the rest. The list may
 * change in between, so the last phase finds proposals by id, not by position.
 */
#include "delivery/proposals.hpp"

#include <algorithm>

#include "app/paths.hpp"
#include "core/text.hpp"
#include "delivery/flags.hpp"

namespace kovra::delivery {

namespace {

// Holds copies, because the items may move or vanish once the lock is released.
struct Candidate {
  std::string id, tab_id, base;
  std::uint64_t gen = 0;
  std::filesystem::path source;
};

json::Json proposal_view(const DeliveryProposal& p) {
  json::Json view = json::Json::object();
  view["id"] = p.id;
  view["projectPath"] = p.projectPath;
  // JSON text has to be UTF-8, while a path may hold other bytes.
  view["sourcePath"] = core::utf8_lossy(p.sourcePath.string());
  view["goal"] = p.request.goal;
  view["scope"] = p.request.scope;
  view["commands"] = p.request.commands;
  view["acceptance"] = p.request.acceptance;
  view["sessionModel"] = p.request.sessionModel ? json::Json(*p.request.sessionModel) : json::Json(nullptr);
  view["base"] = p.base;
  // Worked out from the request for each listing, not stored with the proposal.
  view["flags"] = serialize_flag(check_acceptance_command(p.request));
  view["createdMs"] = p.createdMs;
  return view;
}

}  // namespace

void prune_expired_proposals(std::vector<DeliveryProposal>& items, std::chrono::steady_clock::time_point now) {
  std::erase_if(items,
                [now](const DeliveryProposal& p) { return now > p.created && now - p.created >= kProposalValidity; });
}

void consume_proposal(ProposalList& list, const std::string& id) {
  std::lock_guard lock(list.mu);
  std::erase_if(list.items, [&](const DeliveryProposal& p) { return p.id == id; });
}

json::Json list_proposals(ProposalList& list, const std::string& project_path, const ProposalChecks& checks) {
  const std::string wanted = app::normalize_path_separators(project_path);
  const auto ours = [&](const DeliveryProposal& p) { return app::normalize_path_separators(p.projectPath) == wanted; };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(list.mu);
    prune_expired_proposals(list.items);
    for (const auto& p : list.items)
      if (ours(p)) candidates.push_back({p.id, p.tab_id, p.base, p.gen, p.sourcePath});
  }
  // Git runs without the lock, so a slow repository never blocks the bridge.
  std::vector<std::string> stale;
  // A dead session settles the matter without asking git. A check that is not set is skipped, and
  // an unreadable HEAD keeps the proposal.
  for (const auto& c : candidates) {
    if (checks.alive && !checks.alive(c.tab_id, c.gen)) {
      stale.push_back(c.id);
      continue;
    }
    if (!checks.head_of) continue;
    const auto head = checks.head_of(c.source);
    if (head && *head != c.base) stale.push_back(c.id);
  }
  json::Json out = json::Json::array();
  std::lock_guard lock(list.mu);
  std::erase_if(list.items,
                [&](const DeliveryProposal& p) { return std::find(stale.begin(), stale.end(), p.id) != stale.end(); });
  // A proposal added while the lock was free is shown here unchecked; the next listing checks it.
  for (const auto& p : list.items)
    if (ours(p)) out.push_back(proposal_view(p));
  return out;
}

}  // namespace kovra::delivery
