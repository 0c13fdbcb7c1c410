/*
 * Runs the slow model, quota and prompt requests as worker bodies, each of which waits for its
 * result and then queues one message.
 */
#include "mobile_services/models.hpp"

#include "quota/quota.hpp"

namespace kovra::mobile {

Msg model_entry_json(const std::vector<quota::ModelEntry>& models) {
  Msg out = Msg::array();
  for (const auto& m : models) out.push_back(Msg{{"id", m.id}, {"displayName", m.displayName}, {"group", m.group}});
  return out;
}

void list_models_worker(OutboxPtr outbox, std::string agy_path) {
  // The "models" array is present on failure too, empty and beside the error, so a reader can rely
  // on it.
  auto models = quota::agy_models_cached(agy_path);
  Msg message{{"type", "models"}, {"mode", "official"}};
  if (models) {
    message["models"] = model_entry_json(*models);
  } else {
    message["models"] = Msg::array();
    message["error"] = models.error();
  }
  outbox->push_text(dump(message));
}

void list_quota_worker(OutboxPtr outbox) {
  const Msg quota = from_json(quota::account_quota_to_json(quota::load_account_quota()));
  outbox->push_text(dump(Msg{{"type", "quota"}, {"quota", quota}}));
}

void optimize_prompt_worker(OutboxPtr outbox, prompt_opt::OptimizeReq req, std::string req_id,
                            std::string optimizer_model, std::string agy_path,
                            std::optional<OptimizerGateway> gateway) {
  // Without a gateway the optimiser gets no base address and an empty token; the two are always
  // passed or left out together.
  auto text =
      prompt_opt::optimize(req, optimizer_model, agy_path, gateway ? std::optional(gateway->base_url) : std::nullopt,
                           gateway ? gateway->token : std::string());
  Msg message{{"type", "optimizeResult"}, {"reqId", req_id}};
  // The reply carries either "text" or "error", with the request's id in both cases.
  if (text)
    message["text"] = *text;
  else
    message["error"] = text.error();
  outbox->push_text(dump(message));
}

}  // namespace kovra::mobile
