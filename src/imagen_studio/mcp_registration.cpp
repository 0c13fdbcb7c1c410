/*
 * Keeps the image server's entry in the global MCP configuration in step with the setting, and
 * reports its state. Syncing compares the wanted entry with the one on file and writes only on a
 * difference, so repeated calls are harmless. The status combines settings, file and service
 * outcome, which can disagree.
 */
#include "imagen_studio/mcp_registration.hpp"

#include <tuple>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "mcp/mcp_config.hpp"
#include "platform/dynlib.hpp"

namespace kovra::imagen {

namespace {

constexpr std::string_view kServerName = "kovra-image";
constexpr int kTimeoutSeconds = 600;

using Value = json_document::Value;

// Equal as JSON values, where 600 and 600.0 differ.
bool same_entry(const Value& e, const Value& want) {
  // Equal sizes together with every wanted key being found rule out extra keys.
  if (!e.is_object() || e.size() != want.size()) return false;
  for (auto it = want.begin(); it != want.end(); ++it) {
    auto found = e.find(it.key());
    if (found == e.end() || *found != *it || found->is_number_float() != it->is_number_float()) return false;
  }
  return true;
}

}  // namespace

Status sync_mcp_registration(bool enabled) {
  const Value servers = mcp::read_servers(mcp::global_config_path());
  const Value* existing = nullptr;
  if (servers.is_object()) {
    // Points into servers, which must stay alive and unchanged while it is used.
    if (auto it = servers.find(std::string(kServerName)); it != servers.end()) existing = &*it;
  }
  if (!enabled) {
    if (!existing) return {};
    return mcp::remove_server("global", std::nullopt, kServerName);
  }
  const auto exe = KOVRA_TRY(platform::executable_path());
  Value entry = Value::object();
  entry["command"] = core::utf8_lossy(exe.string());
  entry["args"] = Value::array({"--mcp-image"});
  entry["timeoutSeconds"] = kTimeoutSeconds;
  // An entry with an added key or another program path counts as different and is saved anew.
  if (existing && same_entry(*existing, entry)) return {};
  return mcp::save_server("global", std::nullopt, kServerName,
                          entry.dump(-1, ' ', false, Value::error_handler_t::replace));
}

ImagenMcpStatus mcp_status(app::AppState& state, const StudioServices* services) {
  ImagenMcpStatus out;
  std::tie(out.enabled, out.port) = state.with_config([](app::Config& c) {
    return std::pair{c.settings.imagen.mcpEnabled, c.settings.imagen.port};
  });
  const Value servers = mcp::read_servers(mcp::global_config_path());
  out.registered = servers.is_object() && servers.contains(std::string(kServerName));
  std::optional<ServiceOutcome> outcome;
  // Null services and an unset callback both count as not started. Otherwise the outcome is the
  // bound port or an error text.
  if (services && services->service_outcome) outcome = services->service_outcome();
  if (!outcome) {
    out.serverError = "服务未启动";
  } else if (const auto* bound = std::get_if<uint16_t>(&*outcome)) {
    out.serverOk = true;
    out.boundPort = *bound;
  } else {
    out.serverError = std::get<std::string>(*outcome);
  }
  return out;
}

}  // namespace kovra::imagen
