// The configuration commands: the whole configuration, the pending open
// request, the settings and the registering of projects.
#pragma once

#include "app/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {

class CommandTable;

// The front-end form of the configuration, as get_config answers: secrets
// plain, but without the image channels' keys.
Result<json::Json> respond_config(const Config& config);

void register_config_commands(CommandTable& table);

}  // namespace kovra::app
