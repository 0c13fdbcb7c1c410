// The servers prototypes are published to: their checks, the resolution of a
// server id and a slug into a target, the target key and the ssh options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {
class AppState;
}

namespace kovra::sketch {

using app::PrototypeServerTarget;

struct PublishTarget {
  PrototypeServerTarget server;  // host and root normalised, port 0 made 22
  std::string slug;
  std::string remote_dir;  // root + "/" + slug
};

// The trimmed host, or a refusal: only ASCII letters, digits, "_-.@", never a
// leading "-".
Result<std::string> check_ssh_host(std::string_view host);

// The trimmed root without trailing "/", or a refusal.
Result<std::string> check_remote_root(std::string_view root);

// The normalised slug, or a refusal.
Result<std::string> check_slug(std::string_view slug);

// One entry as `prototype_servers_save` stores it (a blank id made anew).
Result<PrototypeServerTarget> normalise_server(PrototypeServerTarget server);

// Normalises the whole list (the first bad entry ends it), then replaces and
// saves the configured list under the configuration lock.
Result<std::vector<PrototypeServerTarget>> save_servers(app::AppState& state,
                                                        std::vector<PrototypeServerTarget> servers);

Result<PublishTarget> resolve_publish_target(app::AppState& state, const std::string& server_id,
                                             std::string_view slug);

// Compact JSON: no blanks, strings escaped only where JSON must.
std::string compact(const json::Json& value);

// [id, sshHost, sshPort, remote_dir] as compact JSON.
std::string target_key(const PublishTarget& target);

std::vector<std::string> ssh_options(const PrototypeServerTarget& server);

}  // namespace kovra::sketch
