// The front-end event of a task whose stage was announced.
#pragma once

#include "app/app.hpp"
#include "delivery/record.hpp"

namespace kovra::delivery {

// "delivery-changed" with {id, projectPath, stage}; a failure to send is ignored.
void emit_delivery_changed(app::App& app, const Task& task);

}  // namespace kovra::delivery
