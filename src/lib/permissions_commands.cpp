/*
 * Offers the permission rules to the front end as two asynchronous commands, one reading them and
 * one saving the deny, ask and allow lists together.
 */
#include "lib/permissions_commands.hpp"

#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "permissions/permissions.hpp"

namespace kovra::app {

void register_permissions_commands(CommandTable& table) {
  using Rules = std::vector<std::string>;
  table.add(command("permissions_get", Mode::Async, params(), [] { return permissions::read_rules(); }));
  // All three lists share one type, so the compiler would not catch a swapped order.
  table.add(command("permissions_save", Mode::Async,
                    params(arg<Rules>("deny"), arg<Rules>("ask"), arg<Rules>("allow")),
                    [](const Rules& deny, const Rules& ask, const Rules& allow) {
                      return permissions::save_rules(deny, ask, allow);
                    }));
}

}  // namespace kovra::app
