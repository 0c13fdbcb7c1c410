#include "lib/imagen_commands.hpp"

#include <atomic>

#include "app/app_state.hpp"
#include "imagen/tasks.hpp"
#include "imagen_studio/connection_test.hpp"
#include "imagen_studio/conversations.hpp"
#include "imagen_studio/mcp_registration.hpp"
#include "imagen_studio/pictures.hpp"
#include "imagen_studio/settings_commands.hpp"
#include "imagen_studio/task_commands.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"

namespace kovra::app {

namespace {

void register_imagen_task_commands(CommandTable& table) {
  using imagen::ImagenState;
  table.add(command(
      "imagen_submit", Mode::Sync, params(app_handle(), state<ImagenState>("imagen"), arg<imagen::SubmitReq>("req")),
      [](App& app, ImagenState& s, imagen::SubmitReq req) { return imagen::submit_from_page(app, s, req); }));
  table.add(command("imagen_list", Mode::Sync,
                    params(state<ImagenState>("imagen"), arg<std::optional<uint64_t>>("limit")),
                    [](ImagenState& s, std::optional<uint64_t> limit) { return imagen::list_for_page(s, limit); }));
  table.add(command("imagen_resolve_size", Mode::Sync, params(arg<std::string>("input")),
                    [](std::string input) { return imagen::size_answer(input); }));
  table.add(command("imagen_cancel", Mode::Sync,
                    params(app_handle(), state<ImagenState>("imagen"), arg<std::string>("taskId")),
                    [](App& app, ImagenState& s, std::string id) { return imagen::cancel_from_page(app, s, id); }));
  table.add(command("imagen_delete", Mode::Sync,
                    params(app_handle(), state<ImagenState>("imagen"), arg<std::string>("taskId")),
                    [](App& app, ImagenState& s, std::string id) { return imagen::delete_task_files(app, s, id); }));
  table.add(
      command("imagen_delete_image", Mode::Sync,
              params(app_handle(), state<ImagenState>("imagen"), arg<std::string>("taskId"), arg<uint64_t>("index")),
              [](App& app, ImagenState& s, std::string id, uint64_t index) {
                return imagen::delete_picture(app, s, id, index);
              }));
}

void register_imagen_picture_commands(CommandTable& table) {
  using imagen::ImagenState;
  table.add(command("imagen_add_ref_file", Mode::Async, params(arg<std::string>("path")),
                    [](std::string path) { return imagen::add_ref_file(path); }));
  table.add(command("imagen_add_ref_bytes", Mode::Async, params(arg<std::string>("name"), arg<std::string>("base64")),
                    [](std::string name, std::string data) { return imagen::add_ref_bytes(name, data); }));
  table.add(command("imagen_add_ref_url", Mode::Sync, params(arg<std::string>("url")),
                    [](std::string url) { return imagen::add_ref_url(url); }));
  table.add(command("imagen_read_ref_image", Mode::Async, params(arg<std::string>("path")),
                    [](std::string path) { return imagen::read_ref_image(path); }));
  table.add(command("imagen_ref_thumbnail", Mode::Async, params(arg<std::string>("path")),
                    [](std::string path) { return imagen::ref_thumbnail(path); }));
  table.add(
      command("imagen_read_image", Mode::Async,
              params(state<ImagenState>("imagen"), arg<std::string>("taskId"), arg<uint64_t>("index")),
              [](ImagenState& s, std::string id, uint64_t index) { return imagen::read_task_image(s, id, index); }));
  table.add(
      command("imagen_thumbnail", Mode::Async,
              params(state<ImagenState>("imagen"), arg<std::string>("taskId"), arg<uint64_t>("index")),
              [](ImagenState& s, std::string id, uint64_t index) { return imagen::task_thumbnail(s, id, index); }));
}

}  // namespace

void register_imagen_commands(CommandTable& table) {
  using OptBool = std::optional<bool>;
  table.add(command("imagen_settings_get", Mode::Sync, params(state<AppState>("state")),
                    [](AppState& s) { return imagen::settings_get(s); }));
  table.add(command("imagen_settings_save", Mode::Sync,
                    params(app_handle(), state<AppState>("state"), arg<imagen::ImagenSettings>("settings"),
                           arg<OptBool>("clearApiKey")),
                    [](App& app, AppState& s, imagen::ImagenSettings settings, OptBool clear) {
                      return imagen::settings_save(app, s, settings, clear.value_or(false));
                    }));
  table.add(command("imagen_profile_upsert", Mode::Sync,
                    params(app_handle(), state<AppState>("state"), arg<imagen::ImagenProviderProfile>("profile"),
                           arg<OptBool>("activate"), arg<OptBool>("clearApiKey")),
                    [](App& app, AppState& s, imagen::ImagenProviderProfile profile, OptBool activate, OptBool clear) {
                      return imagen::profile_upsert(app, s, profile, activate.value_or(false), clear.value_or(false));
                    }));
  table.add(command("imagen_profile_activate", Mode::Sync,
                    params(app_handle(), state<AppState>("state"), arg<std::string>("profileId")),
                    [](App& app, AppState& s, std::string id) { return imagen::profile_activate(app, s, id); }));
  table.add(command("imagen_profile_delete", Mode::Sync,
                    params(app_handle(), state<AppState>("state"), arg<std::string>("profileId")),
                    [](App& app, AppState& s, std::string id) { return imagen::profile_delete(app, s, id); }));
  table.add(command("imagen_test_connection", Mode::Async,
                    params(app_handle(), state<AppState>("state"), args_of<imagen::ConnectionTestArgs>()),
                    [](App& app, AppState& s, imagen::ConnectionTestArgs args) {
                      // The exit stops it as it stops the picture calls.
                      static const std::atomic<bool> never{false};
                      auto* images = app.try_state<imagen::ImagenState>();
                      return imagen::test_request(s, args, images ? images->stop_calls : never);
                    }));
  table.add(
      command("imagen_mcp_status", Mode::Sync, params(app_handle(), state<AppState>("state")),
              [](App& app, AppState& s) { return imagen::mcp_status(s, app.try_state<imagen::StudioServices>()); }));
  table.add(command("imagen_conversations_list", Mode::Sync, params(), [] { return imagen::list_conversations(); }));
  table.add(command("imagen_conversations_save", Mode::Sync,
                    params(arg<std::vector<imagen::ImagenConversation>>("conversations")),
                    [](std::vector<imagen::ImagenConversation> list) { return imagen::save_conversations(list); }));
  register_imagen_task_commands(table);
  register_imagen_picture_commands(table);
}

}  // namespace kovra::app
