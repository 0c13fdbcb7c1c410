/*
 * Runs one forced index scan of the folder given with --project and turns the outcome into an exit
 * code, with the file and symbol counts as output or the failure text as error.
 */
#include "lib/index_scan.hpp"

#include <fmt/format.h>

#include "index/scan.hpp"

namespace kovra::app {

int index_scan_mode(const HelperContext& ctx) {
  const std::optional<std::string_view> project = option_value(ctx.args, "--project");
  if (!project) {
    ctx.err("用法: kovra --index-scan --project <项目路径>\n");
    return 2;
  }
  index::ParserPool pool;
  auto counts = index::index_full_scan(pool, *project, true);
  if (!counts) {
    ctx.err(fmt::format("索引失败: {}\n", counts.error()));
    return 1;
  }
  ctx.out(fmt::format("索引完成: {} 文件 / {} 符号定义 -> {}\n", counts->first, counts->second, *project));
  return 0;
}

}  // namespace kovra::app
