/*
 * Binds the page's scrollback calls to the scrollback module and asks scrollback::folder() again
 * for each call, so no path is kept here. Save, load and delete pick a text by project path and
 * session id together, while the gc call hands over the folder alone.
 */
#include "lib/scrollback_commands.hpp"

#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "scrollback.hpp"

namespace kovra::app {

void register_scrollback_commands(CommandTable& table) {
  table.add(command("scrollback_save", Mode::Async,
                    params(arg<std::string>("projectPath"), arg<std::string>("sessionId"), arg<std::string>("data")),
                    [](const std::string& project, const std::string& session, const std::string& data) {
                      return scrollback::save(scrollback::folder(), project, session, data);
                    }));
  table.add(command("scrollback_load", Mode::Async, params(arg<std::string>("projectPath"), arg<std::string>("sessionId")),
                    [](const std::string& project, const std::string& session) {
                      // An empty optional becomes JSON null while an empty text stays a string, so
                      // the page can tell the two apart.
                      auto text = scrollback::load(scrollback::folder(), project, session);
                      return text ? json::Json(std::move(*text)) : json::Json(nullptr);
                    }));
  table.add(command("scrollback_delete", Mode::Sync,
                    params(arg<std::string>("projectPath"), arg<std::string>("sessionId")),
                    [](const std::string& project, const std::string& session) {
                      scrollback::remove(scrollback::folder(), project, session);
                    }));
  table.add(command("scrollback_gc", Mode::Async, params(), [] { scrollback::collect(scrollback::folder()); }));
}

}  // namespace kovra::app
