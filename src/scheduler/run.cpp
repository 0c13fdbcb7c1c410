#include "scheduler/run.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace kovra::scheduler {

void spawn_run(app::App& app, std::string run_id) {
  app.spawn([&app, id = std::move(run_id)] {
    if (auto done = scheduler_run_task(app, id); !done)
      std::fputs(fmt::format("调度运行 {} 无法保存：{}\n", id, done.error()).c_str(), stderr);
  });
}

Status scheduler_run_task(app::App&, const std::string&) { return fail("调度运行尚不可用"); }

}  // namespace kovra::scheduler
