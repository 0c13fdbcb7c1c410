#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "tarvik.hpp"

namespace kovra::tarvik {

namespace {

json::Json models_reply(const std::vector<TarvikModel>& models) {
  json::Json out = json::Json::array();
  for (const TarvikModel& m : models) {
    json::Json item = json::Json::object();
    item["id"] = m.id;
    item["displayName"] = m.display_name;
    item["ownedBy"] = m.owned_by;
    item["efforts"] = m.efforts;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

void register_tarvik_commands(app::CommandTable& table) {
  using app::arg;
  using app::command;
  using app::Mode;
  using app::params;
  table.add(command("tarvik_models", Mode::Async, params(arg<std::string>("baseUrl")),
                    [](const std::string& base) -> Result<json::Json> {
                      return models_reply(KOVRA_TRY(list_models(base)));
                    }));
  table.add(command("tarvik_probe", Mode::Async, params(arg<std::string>("baseUrl")),
                    [](const std::string& base) { return probe(base); }));
}

}  // namespace kovra::tarvik
