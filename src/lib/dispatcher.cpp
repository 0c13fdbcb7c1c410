/*
 * Finds a command by name and runs it on the main thread, the runtime or the runtime's long-work
 * side, according to its mode. The invocation moves into shared storage, the handler's result or
 * exception becomes the answer, and the resolve callback delivers it. A Reply may take that
 * callback over to answer later, and uses it at most once.
 */
#include "lib/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "app/app.hpp"

namespace kovra::app {

namespace detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

}  // namespace detail

// Shared by the copies of one Reply, so the first of them to answer uses up the callback for all.
struct Reply::Shared {
  std::mutex mu;
  std::function<void(Result<json::Json>)> resolve;
};

Reply::Reply(std::function<void(Result<json::Json>)> resolve) : shared_(std::make_shared<Shared>()) {
  shared_->resolve = std::move(resolve);
}

void Reply::operator()(Result<json::Json> answer) const {
  std::function<void(Result<json::Json>)> resolve;
  {
    std::lock_guard lock(shared_->mu);
    // The callback is taken out under the lock but called after it is released, so it may use the
    // same Reply again without deadlock; that second call finds nothing and does nothing.
    resolve = std::exchange(shared_->resolve, {});
  }
  if (resolve) resolve(std::move(answer));
}

bool valid_command_name(std::string_view name) {
  return name.size() >= 8 && name.size() <= 35 && name.size() != 31 && name.size() != 32;
}

void CommandTable::add(Command command) {
  if (!valid_command_name(command.name) || index_.contains(command.name) || !command.run) {
    std::fprintf(stderr, "kovra: invalid or repeated command `%s`\n", command.name.c_str());
    std::abort();
  }
  // The index key is a view into the stored name, so it must come from the deque element and not
  // from the moved-from parameter.
  const Command& stored = commands_.emplace_back(std::move(command));
  index_.emplace(stored.name, &stored);
}

const Command* CommandTable::find(std::string_view name) const {
  if (!valid_command_name(name)) return nullptr;
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

namespace {

void run_command(App& app, const Command& command, Invocation& call) {
  Result<json::Json> answer;
  try {
    answer = command.run(CallContext{app, command.name, call.window, call.args, &call.resolve});
  } catch (const std::exception& e) {
    // A handler that throws still answers, once.
    answer = fail(e.what());
  } catch (...) {
    answer = fail(fmt::format("command {} failed", command.name));
  }
  // Empty when a reply() parameter took the answer over.
  if (call.resolve) call.resolve(std::move(answer));
}

}  // namespace

bool dispatch_command(App& app, const CommandTable& table, Invocation&& invocation) {
  const Command* command = table.find(invocation.command);
  if (!command) return false;
  // The move happens only after the name is found, which leaves an unknown call intact. Shared
  // ownership keeps the task copyable, as std::function requires; the table must outlive the task,
  // which holds a plain pointer into it.
  auto call = std::make_shared<Invocation>(std::move(invocation));
  auto task = [&app, command, call] { run_command(app, *command, *call); };
  switch (command->mode) {
    case Mode::Sync: app.post_main(std::move(task)); break;
    case Mode::Async: app.spawn(std::move(task)); break;
    case Mode::Long: app.spawn_long(std::move(task)); break;
  }
  return true;
}

}  // namespace kovra::app
