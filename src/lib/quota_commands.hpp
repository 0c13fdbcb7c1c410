// The account quota, the token usage statistics and the merged model list.
#pragma once

namespace kovra::app {

class CommandTable;

// account_quota, usage_stats, usage_range, usage_trend, list_models.
void register_quota_commands(CommandTable& table);

}  // namespace kovra::app
