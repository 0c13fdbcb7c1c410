/*
 * Registers the commands that report quota, token usage and available models. The three usage
 * commands share one path: each reads the session-merging setting from the configuration, then
 * hands it to the quota library with the caller's time bounds. The model list copies its settings
 * out first, asks the local source, and adds the gateway's models when the gateway is enabled.
 */
#include "lib/quota_commands.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "quota/models_cache.hpp"
#include "quota/quota.hpp"
#include "quota/usage.hpp"
#include "tarvik.hpp"

namespace kovra::app {

namespace {

bool merge_app_sessions(AppState& state) {
  return state.with_config([](Config& c) { return c.settings.mergeAppSessions; });
}

// agy's own models, then the gateway's when it is switched on.
Result<std::vector<quota::ModelEntry>> list_models(AppState& state) {
  struct Copied {
    bool gateway = false;
    std::string base;
    std::string agy_path;
  };
  // The settings leave the lock as a copy, so the lookups below run without holding the
  // configuration.
  const Copied settings = state.with_config([](Config& c) {
    const auto& s = c.settings;
    // The base address is worked out only for an enabled gateway; otherwise it stays empty and is
    // not used.
    return Copied{s.tarvik.enabled, s.tarvik.enabled ? tarvik::base_url(s.tarvik.baseUrl) : std::string(), s.agyPath};
  });
  // A failed local lookup counts as an empty list, so the gateway can still answer.
  std::vector<quota::ModelEntry> models =
      quota::agy_models_cached(settings.agy_path).value_or(std::vector<quota::ModelEntry>{});
  if (!settings.gateway) {
    if (models.empty()) return fail("没有可用模型");
    return models;
  }
  auto gateway = tarvik::list_models(settings.base);
  // A gateway failure is reported only when there is nothing else to show; local models hide it.
  if (!gateway) {
    if (!models.empty()) return models;
    return fail(std::move(gateway).error());
  }
  // Gateway entries follow the local ones, with qualified ids and a marked name: "Foo" is listed
  // as "Foo · Tarvik".
  for (const tarvik::TarvikModel& m : *gateway)
    models.push_back({tarvik::qualify_model_id(m.id), m.display_name + " \u00b7 Tarvik", "tarvik"});
  return models;
}

}  // namespace

void register_quota_commands(CommandTable& table) {
  table.add(command("account_quota", Mode::Async, params(),
                    [] { return quota::account_quota_to_json(quota::load_account_quota()); }));
  table.add(command("usage_stats", Mode::Async,
                    params(state<AppState>("state"), arg<uint64_t>("dayStartMs"), arg<uint64_t>("weekStartMs"),
                           arg<uint64_t>("monthStartMs")),
                    [](AppState& s, uint64_t day, uint64_t week, uint64_t month) {
                      return quota::usage_stats(merge_app_sessions(s), day, week, month);
                    }));
  table.add(command(
      "usage_range", Mode::Async, params(state<AppState>("state"), arg<uint64_t>("startMs"), arg<uint64_t>("endMs")),
      [](AppState& s, uint64_t start, uint64_t end) { return quota::usage_range(merge_app_sessions(s), start, end); }));
  table.add(command("usage_trend", Mode::Async,
                    params(state<AppState>("state"), arg<uint64_t>("todayStartMs"), arg<uint32_t>("days")),
                    [](AppState& s, uint64_t today, uint32_t days) {
                      return quota::usage_trend(merge_app_sessions(s), today, days);
                    }));
  table.add(command("list_models", Mode::Async, params(state<AppState>("state")), list_models));
}

}  // namespace kovra::app
