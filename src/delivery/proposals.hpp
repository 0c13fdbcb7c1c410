// Agent proposals waiting for the user: the pending list (in memory only),
// its expiry, its removal by id, and the panel's listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "delivery/request.hpp"

namespace kovra::delivery {

inline constexpr std::chrono::seconds kProposalValidity{1800};

struct DeliveryProposal {
  std::string id;  // hyphenated version-4 UUID
  std::string tab_id;
  std::uint64_t gen = 0;  // the live session generation that proposed it
  std::string projectPath;
  std::filesystem::path sourcePath;
  Request request;
  std::string base;
  std::chrono::steady_clock::time_point created;
  std::uint64_t createdMs = 0;
};

// Oldest first; every reader and writer holds `mu` for list work only.
struct ProposalList {
  std::mutex mu;
  std::vector<DeliveryProposal> items;
};

// Drops proposals 1800 s old or older; the caller holds the list's lock.
void prune_expired_proposals(std::vector<DeliveryProposal>& items,
                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Removes every proposal with exactly this id.
void consume_proposal(ProposalList& list, const std::string& id);

// What the listing asks of its neighbours, without any lock held.
struct ProposalChecks {
  // The tab is still registered and its live session has this generation.
  std::function<bool(const std::string& tab_id, std::uint64_t gen)> alive;
  // HEAD of a work folder; nothing when git cannot read it.
  std::function<std::optional<std::string>(const std::filesystem::path& folder)> head_of;
};

// The project's pending proposals as the panel shows them; stale ones (tab
// gone or its session replaced, HEAD moved) are removed on the way.
json::Json list_proposals(ProposalList& list, const std::string& project_path, const ProposalChecks& checks);

}  // namespace kovra::delivery
