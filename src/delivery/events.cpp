#include "delivery/events.hpp"

namespace kovra::delivery {

void emit_delivery_changed(app::App& app, const Task& task) {
  json::Json payload = json::Json::object();
  payload["id"] = task.id;
  payload["projectPath"] = task.projectPath;
  payload["stage"] = task.stage;
  (void)app.emit("delivery-changed", payload);
}

}  // namespace kovra::delivery
