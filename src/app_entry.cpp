// libkovra_app.so: the desktop application, loaded by the executable only in
// desktop mode so that the helper modes start without its libraries. The
// executable has a C++ runtime of its own: nothing but these C entries with
// plain arguments crosses between them, and no exception leaves them.
#include <string>
#include <vector>

#include "imagen/mcp_server.hpp"
#include "lib/index_scan.hpp"
#include "lib/mcp_relay.hpp"
#include "lib/relay.hpp"
#include "lib/startup.hpp"
#include "platform/loopback_exchange.hpp"

extern "C" __attribute__((visibility("default"))) int kovra_app_run(int argc, char** argv) noexcept {
  return kovra::app::run(argc, argv);
}

// The helper modes that need the index, SQLite and the parsers
// (`--mcp-index`, `--index-scan`) or the configuration and the image decoders
// (`--mcp-image`), which the executable does not load.
extern "C" __attribute__((visibility("default"))) int kovra_app_helper(int argc, char** argv) noexcept {
  using kovra::app::HelperMode;
  try {
    const std::vector<std::string> args(argv, argv + argc);
    kovra::platform::ignore_broken_pipes();
    const kovra::app::HelperContext ctx = kovra::app::stdio_context(args);
    const auto mode = kovra::app::helper_mode(args);
    if (mode == HelperMode::kMcpIndex) return kovra::app::relay_mcp_index(ctx);
    if (mode == HelperMode::kIndexScan) return kovra::app::index_scan_mode(ctx);
    if (mode == HelperMode::kMcpImage) {
      kovra::imagen::server::run(ctx.in, ctx.out);
      return 0;
    }
    return 2;
  } catch (...) {
    return 1;
  }
}
