// The program's side of a page's command call.
//
// Every call of a command that is not one of the shell's built-ins goes to the
// program's one dispatcher:
//
//   bool invoke_handler(kavro::shell::Call& call) {
//     if (call.command != "set_busy") return false;     // left to the shell
//     auto busy = kavro::shell::bool_arg(call, "busy");  // platform/shell/args.hpp
//     if (!busy) {
//       call.responder.reject(busy.error().render());
//       return true;
//     }
//     ...
//     call.responder.resolve_null();
//     return true;
//   }
//
// A dispatcher that takes a call owns it and answers it exactly once, at once
// or later from any thread (move the Call into a task); answers are handed
// back to the page on the main thread.
#pragma once

#include "common/error.hpp"
#include "platform/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

namespace kavro::shell {

// What goes back to the page: a JSON text that resolves its promise, or a
// text that rejects it.
struct Answer {
  bool ok = false;
  std::string body;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Completes one call once. Copies share the call; the first answer wins and
// later ones are ignored. A call whose last copy goes away unanswered is
// rejected, so the page's promise never hangs.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  Responder(std::string command, Sink sink);

  // Each returns false when the call was already answered. Any thread.
  bool resolve_json(std::string json_text);
  bool resolve(const nlohmann::json& value);
  bool resolve_null() { return resolve_json("null"); }
  bool reject(std::string text);

  bool answered() const;

 private:
  struct State;
  bool complete(Answer answer);
  std::shared_ptr<State> state_;
};

// Values that the program registers once and commands reach by type.
class StateRegistry {
 public:
  // False when a value of that type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

struct Call {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // always an object
  Responder responder;
  AppHandlePtr app;
  std::shared_ptr<const StateRegistry> state;

  // The registered value of type T, or the shell's error for a missing state
  // naming the command's parameter ("agent").
  template <class T>
  Result<std::shared_ptr<T>> state_of(std::string_view parameter) const {
    if (state)
      if (auto value = state->get<T>()) return value;
    return Error(missing_state_text(parameter));
  }

  std::string missing_state_text(std::string_view parameter) const;
};

// Returns true when it took the call (and then answers it exactly once).
using CommandHandler = std::function<bool(Call& call)>;

// The shell's own answer for a command that no one takes.
std::string unknown_command_text(std::string_view command);

}  // namespace kavro::shell
