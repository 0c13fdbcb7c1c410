/*
 * Exposes quitting, keep-awake, clipboard images and external links to the page as commands. Most
 * handlers only forward to a service; the clipboard one joins the desktop's image to the file
 * writing of the shell services, and quit_ready answers through a Reply it keeps for later.
 */
#include "lib/shell_commands.hpp"

#include "lib/awake.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "lib/quit.hpp"
#include "lib/shell_services.hpp"
#include "platform/desktop.hpp"

namespace kovra::app {

namespace {

Result<json::Json> clipboard_image_to_temp(App& app) {
  // Stays empty both without a desktop and without an image on the clipboard. Either way the
  // answer is null and the paste folder is not even asked for.
  std::optional<platform::RgbaImage> image;
  if (auto* desktop = app.desktop()) image = desktop->clipboard_image();
  if (!image) return json::Json(nullptr);
  auto folder = KOVRA_TRY(paste_folder());
  auto path = KOVRA_TRY(save_clipboard_image(image, folder));
  return path ? json::Json(*path) : json::Json(nullptr);
}

}  // namespace

void register_shell_commands(CommandTable& table) {
  // Answered once the exit has been asked for; the wait before it holds no thread.
  table.add(command("quit_ready", Mode::Async, params(app_handle(), arg<uint32_t>("attemptId"), reply()),
                    [](App& app, uint32_t attempt, const Reply& answer) {
                      // The callback holds its own copy of the reply because it may run after this
                      // handler has returned. A refused attempt is answered at once with its
                      // error.
                      if (auto ready = quit_ready(app, attempt, [answer] { answer(json::Json(nullptr)); }); !ready)
                        answer(fail(std::move(ready).error()));
                    }));
  table.add(command("quit_cancel", Mode::Sync, params(app_handle(), arg<uint32_t>("attemptId")),
                    [](App& app, uint32_t attempt) { return quit_cancel(app, attempt); }));
  table.add(command("awake_sync", Mode::Sync,
                    params(state<KeepAwakeControl>("control"), arg<bool>("enabled"), arg<bool>("active")),
                    [](KeepAwakeControl& control, bool enabled, bool active) { return control.sync(enabled, active); }));
  table.add(command("clipboard_image_to_temp", Mode::Sync, params(app_handle()), clipboard_image_to_temp));
  table.add(command("open_external", Mode::Async, params(arg<std::string>("url")),
                    [](const std::string& url) { return open_external(url); }));
}

}  // namespace kovra::app
