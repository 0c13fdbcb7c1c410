/*
 * Connects the front end's prototype work to the sketch functions: previewing a folder,
 * inspecting, generating and shooting sketches, and publishing to configured servers. Handlers
 * hold no state; the publishing ones share AppState, where the server list lives in the settings.
 * Only listing and saving that list are Sync, and the rest are Async.
 */
#include "lib/prototype_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "preview/prototype_server.hpp"
#include "preview/publish.hpp"
#include "preview/publish_servers.hpp"
#include "preview/sketch_env.hpp"
#include "preview/sketch_generate.hpp"
#include "preview/sketch_scan.hpp"
#include "preview/sketch_shoot.hpp"

namespace kovra::app {

using std::string;
using OptText = std::optional<string>;

void register_prototype_commands(CommandTable& t) {
  t.add(command("prototype_mount_dir", Mode::Async, params(arg<string>("dirPath")),
                [](const string& dir) { return sketch::build_preview_plan(dir); }));
  // The port is a uint16_t, so the handler can only see 0 to 65535.
  t.add(command("prototype_preview_check", Mode::Async, params(arg<string>("dir"), arg<uint16_t>("port")),
                [](const string& dir, uint16_t port) { return sketch::check_preview(dir, port); }));
  t.add(command("prototype_preview_close", Mode::Async, params(arg<uint16_t>("port")), [](uint16_t port) -> Status {
    sketch::close_preview(port);
    return {};
  }));

  // The function is registered directly, without a lambda, so its own parameters must match the
  // params list in type and order.
  t.add(command("sketch_env", Mode::Async, params(arg<OptText>("projectPath")), sketch::sketch_env));
  t.add(command("prototype_init_template", Mode::Async,
                params(arg<string>("kind"), arg<string>("destDir"), arg<OptText>("projectPath")),
                [](const string& kind, const string& dest, const OptText& project) {
                  return sketch::prototype_init_template(kind, dest, project);
                }));
  t.add(command("sketch_inspect", Mode::Async, params(arg<string>("srcPath"), arg<OptText>("projectPath")),
                [](const string& src, const OptText& project) { return sketch::scan_sketch(src, project); }));
  t.add(command("sketch_generate_html", Mode::Async, params(arg<sketch::SketchGenerateReq>("req")),
                sketch::generate_html));
  t.add(command("sketch_shoot", Mode::Async, params(arg<sketch::SketchShootReq>("req")), sketch::sketch_shoot));

  // The lambda's deduced return type is a value, so the list is copied while the configuration
  // lock is held and can be used after its release.
  t.add(command("prototype_servers_list", Mode::Sync, params(state<AppState>("state")), [](AppState& s) {
    return s.with_config([](Config& c) { return c.settings.prototypeServers; });
  }));
  t.add(command("prototype_servers_save", Mode::Sync,
                params(state<AppState>("state"), arg<std::vector<PrototypeServerTarget>>("servers")),
                [](AppState& s, const std::vector<PrototypeServerTarget>& servers) {
                  // This gets the AppState, not a Config, so the configuration lock is not held
                  // here when the call starts.
                  return sketch::save_servers(s, servers);
                }));

  t.add(command("prototype_plan", Mode::Async, params(state<AppState>("state"), arg<sketch::PrototypePlanReq>("req")),
                sketch::prototype_plan));
  t.add(command("prototype_deploy", Mode::Async,
                params(state<AppState>("state"), arg<sketch::PrototypeDeployReq>("req")), sketch::prototype_deploy));
  // Three strings in a row are matched by position: exchanging serverId, slug and receipt in this
  // list would compile and hand over the wrong values.
  t.add(command("prototype_revoke", Mode::Async,
                params(state<AppState>("state"), arg<string>("serverId"), arg<string>("slug"), arg<string>("receipt")),
                sketch::prototype_revoke));
}

}  // namespace kovra::app
