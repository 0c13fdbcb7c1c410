// The phone's model list, account quota and prompt optimisation: each runs
// on a worker of its own and sends one message to the requesting phone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mobile/state.hpp"
#include "prompt_opt.hpp"
#include "quota/models_cache.hpp"

namespace kovra::mobile {

Msg model_entry_json(const std::vector<quota::ModelEntry>& models);

void list_models_worker(OutboxPtr outbox, std::string agy_path);
void list_quota_worker(OutboxPtr outbox);

// The model gateway as the optimiser sees it: none while it is switched off.
struct OptimizerGateway {
  std::string base_url, token;
};

void optimize_prompt_worker(OutboxPtr outbox, prompt_opt::OptimizeReq req, std::string req_id,
                            std::string optimizer_model, std::string agy_path, std::optional<OptimizerGateway> gateway);

}  // namespace kovra::mobile
