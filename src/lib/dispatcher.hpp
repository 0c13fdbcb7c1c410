// The command dispatcher: matches an invocation's name against the command
// table and hands the invocation to that command, on the main thread or the
// runtime as the command declares.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.hpp"
#include "core/result.hpp"
#include "lib/command.hpp"

namespace kovra::app {

class App;

// One call from a window, answered exactly once through `resolve` once handled.
struct Invocation {
  std::string command;
  json::Node args;     // normally an object; anything else has no keys
  std::string window;  // the invoking window's label
  std::function<void(Result<json::Json>)> resolve;
};

// Names are 8 to 35 bytes long, never 31 or 32.
bool valid_command_name(std::string_view name);

class CommandTable {
 public:
  CommandTable() = default;
  CommandTable(CommandTable&&) = default;
  CommandTable& operator=(CommandTable&&) = default;
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // The table is fixed when the program is built: an invalid or repeated
  // name is a programming error and aborts.
  void add(Command command);

  // Exact, case-sensitive match; none for any other name.
  const Command* find(std::string_view name) const;

  size_t size() const { return commands_.size(); }
  // In the order added.
  const std::deque<Command>& commands() const { return commands_; }

 private:
  std::deque<Command> commands_;  // stable addresses for the index
  std::unordered_map<std::string_view, const Command*> index_;
};

// Handled (true): the invocation was moved into its command, which answers it.
// Not handled (false): the name is no command; `invocation` is left as it was
// and unanswered.
bool dispatch_command(App& app, const CommandTable& table, Invocation&& invocation);

}  // namespace kovra::app
