#include "delivery/run.hpp"

namespace kovra::delivery {

Status run_task(Record& record, const CancelFlag& cancel, const RunContext& context) {
  (void)record;
  (void)context;
  if (cancel->load()) return fail("用户取消了运行");
  return fail("自动交付运行尚未就绪");
}

}  // namespace kovra::delivery
