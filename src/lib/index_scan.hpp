// `--index-scan`: one forced scan of a project into its code index, run from
// libkovra_app.so.
#pragma once

#include "lib/relay.hpp"

namespace kovra::app {

// The process exit code: 0, 1 when the scan failed, 2 without `--project`.
int index_scan_mode(const HelperContext& ctx);

}  // namespace kovra::app
