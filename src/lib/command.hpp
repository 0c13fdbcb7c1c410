// A command is one declaration: its name, whether it runs on the main thread
// or the runtime, its parameters in order, and its handler.
//
//   table.add(command("quit_ready", Mode::Async, params(app_handle(), arg<uint32_t>("attemptId")),
//                     [](App& app, uint32_t attempt) { return quit_ready(app, attempt); }));
//
// Parameters are supplied in declared order before the handler runs:
//   state<AppState>("state")        the managed state object (App::manage)
//   app_handle()                    the application handle, App&
//   calling_window()                the invoking window's label, const std::string&
//   arg<T>("key")                   a JSON argument read through json::Codec<T>;
//                                   arg<std::optional<T>> is absent when missing or null
//   args_of<R>()                    the arguments named by record R's fields, as one R
//   reply()                         the invocation's answer, Reply, for a handler that
//                                   answers later; its own return value is then dropped
// The first one that cannot be supplied answers the invocation with its
// error and the handler does not run.
//
// A handler returns Result<json::Json>, Result<T> or T for a T json::write
// takes, Status, or void (answered with null).
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {

// Sync: on the main thread. Async: on the runtime. Long: asynchronous, on a
// thread of its own (App::spawn_long), for commands that wait on children
// reading a project folder, whose files may hold them until a time limit:
// they never take a runtime worker from other commands.
enum class Mode : uint8_t { Sync, Async, Long };

// What a parameter is supplied from.
struct CallContext {
  App& app;
  std::string_view command;
  const std::string& window;
  const json::Node& args;  // the payload; not an object = no keys
  // The invocation's answer, taken over by a reply() parameter.
  std::function<void(Result<json::Json>)>* resolve = nullptr;
};

// An answer given after the handler has returned (once a wait on the
// runtime's timers ends, say). Copies share it; the first call answers.
class Reply {
 public:
  explicit Reply(std::function<void(Result<json::Json>)> resolve);
  void operator()(Result<json::Json> answer) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

using CommandRunner = std::function<Result<json::Json>(const CallContext&)>;

struct Command {
  std::string name;
  Mode mode = Mode::Sync;
  CommandRunner run;
};

// --- parameter kinds ---------------------------------------------------------

template <class S>
struct StateParam {
  std::string_view name;

  Result<S*> supply(const CallContext& c) const {
    if (S* s = c.app.template try_state<S>()) return s;
    return fail(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", name,
        c.command));
  }
  static S& pass(S* s) { return *s; }
};

struct HandleParam {
  Result<App*> supply(const CallContext& c) const { return &c.app; }
  static App& pass(App* a) { return *a; }
};

struct WindowParam {
  Result<const std::string*> supply(const CallContext& c) const { return &c.window; }
  static const std::string& pass(const std::string* w) { return *w; }
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);
}  // namespace detail

template <class T>
requires json::Readable<T>
struct ArgParam {
  std::string_view key;

  Result<T> supply(const CallContext& c) const {
    const json::Node* value = c.args.is_object() ? c.args.find(key) : nullptr;
    if constexpr (detail::is_optional<T>::value) {
      if (!value || value->is_null()) return T{};
    } else {
      if (!value)
        return fail(
            detail::invalid_args(key, c.command, fmt::format("command {} missing required key {}", c.command, key)));
    }
    auto read = json::Codec<T>::read(*value, json::Context{});
    if (!read) return fail(detail::invalid_args(key, c.command, read.error()));
    return std::move(*read);
  }
  static T&& pass(T& v) { return std::move(v); }
};

// A record whose fields are the command's arguments, each read as arg<T>
// reads it: a field its table marks required must be given, any other may be
// missing or null and keeps its default.
template <json::Record R>
struct ArgsParam {
  Result<R> supply(const CallContext& c) const {
    static constexpr auto fields = R::json_fields();
    R record{};
    std::optional<std::string> error;
    std::apply([&](const auto&... f) { (read_one(c, record, f, error), ...); }, fields);
    if (error) return fail(std::move(*error));
    return record;
  }
  static R&& pass(R& v) { return std::move(v); }

 private:
  template <class T>
  static void read_one(const CallContext& c, R& record, const json::Field<R, T>& f, std::optional<std::string>& error) {
    if (error) return;
    const json::Node* value = c.args.is_object() ? c.args.find(f.key) : nullptr;
    if (!f.is_required && (!value || value->is_null())) return;
    if (!value) {
      error = detail::invalid_args(f.key, c.command, fmt::format("command {} missing required key {}", c.command, f.key));
      return;
    }
    auto read = json::Codec<T>::read(*value, json::Context{});
    if (!read)
      error = detail::invalid_args(f.key, c.command, read.error());
    else
      record.*(f.member) = std::move(*read);
  }
};

struct ReplyParam {
  using Resolve = std::function<void(Result<json::Json>)>;
  Result<Resolve*> supply(const CallContext& c) const {
    if (!c.resolve) return fail(fmt::format("command `{}` cannot be answered later", c.command));
    return c.resolve;
  }
  // Taken only once every parameter is supplied, so a failing one still answers.
  static Reply pass(Resolve* resolve) { return Reply(std::exchange(*resolve, {})); }
};

template <class S>
constexpr StateParam<S> state(std::string_view name) {
  return {name};
}
constexpr HandleParam app_handle() {
  return {};
}
constexpr WindowParam calling_window() {
  return {};
}
template <class T>
constexpr ArgParam<T> arg(std::string_view key) {
  return {key};
}
template <json::Record R>
constexpr ArgsParam<R> args_of() {
  return {};
}
constexpr ReplyParam reply() {
  return {};
}

template <class... P>
constexpr std::tuple<P...> params(P... p) {
  return std::tuple<P...>{p...};
}

// --- answers -----------------------------------------------------------------

namespace detail {

template <class T>
Result<json::Json> to_json_answer(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, json::Json>) {
    return std::forward<T>(value);
  } else {
    return json::write(value, json::Context{});
  }
}

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class R>
Result<json::Json> answer_of(R&& r) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<V, Status>) {
    if (!r) return fail(std::forward<R>(r).error());
    return json::Json(nullptr);
  } else if constexpr (is_result<V>::value) {
    if (!r) return fail(std::forward<R>(r).error());
    return to_json_answer(std::move(*r));
  } else {
    return to_json_answer(std::forward<R>(r));
  }
}

template <class Stored>
struct stored_value;
template <class T>
struct stored_value<Result<T>> {
  using type = T;
};

template <class P>
using stored_t =
    typename stored_value<decltype(std::declval<const P&>().supply(std::declval<const CallContext&>()))>::type;

template <class... P>
using Supplied = std::tuple<std::optional<stored_t<P>>...>;

// Supplies the parameters in declared order; the first failure stops the reading.
template <class... P, size_t... I>
std::optional<std::string> supply_all(const CallContext& c, const std::tuple<P...>& declared, Supplied<P...>& values,
                                      std::index_sequence<I...>) {
  std::optional<std::string> error;
  [[maybe_unused]] auto supply_one = [&](const auto& param, auto& slot) {
    if (error) return;
    auto got = param.supply(c);
    if (got)
      slot.emplace(std::move(*got));
    else
      error = std::move(got).error();
  };
  (supply_one(std::get<I>(declared), std::get<I>(values)), ...);
  return error;
}

template <class F, class... P, size_t... I>
Result<json::Json> invoke_handler(const F& handler, const std::tuple<P...>&, Supplied<P...>& values,
                                  std::index_sequence<I...>) {
  using Ret = std::invoke_result_t<const F&, decltype(P::pass(*std::get<I>(values)))...>;
  if constexpr (std::is_void_v<Ret>) {
    std::invoke(handler, P::pass(*std::get<I>(values))...);
    return json::Json(nullptr);
  } else {
    return answer_of(std::invoke(handler, P::pass(*std::get<I>(values))...));
  }
}

template <class F, class... P>
Result<json::Json> call_with(const CallContext& c, const std::tuple<P...>& declared, const F& handler) {
  Supplied<P...> values;
  if (auto error = supply_all(c, declared, values, std::index_sequence_for<P...>{})) return fail(std::move(*error));
  return invoke_handler(handler, declared, values, std::index_sequence_for<P...>{});
}

}  // namespace detail

template <class... P, class F>
Command command(std::string name, Mode mode, std::tuple<P...> declared, F handler) {
  static_assert(std::is_invocable_v<const F&, decltype(P::pass(std::declval<detail::stored_t<P>&>()))...>,
                "the handler's parameters must match the declared ones, in order");
  return Command{std::move(name), mode,
                 [declared = std::move(declared), handler = std::move(handler)](const CallContext& c) {
                   return detail::call_with(c, declared, handler);
                 }};
}

}  // namespace kovra::app
