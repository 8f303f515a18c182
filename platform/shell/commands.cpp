/*
 * Implements the one-shot answer of a call. Every Responder copy shares one State, whose atomic
 * flag lets exactly one complete() reach the sink. Its destructor rejects the call when no copy
 * answered it. The file also builds the shell's fixed texts for missing state and unknown
 * commands.
 */
#include "platform/shell/commands.hpp"

#include <atomic>

namespace kavro::shell {

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  State(std::string c, Sink s) : command(std::move(c)), sink(std::move(s)) {}
  // Runs when the last Responder copy is gone, and rejects with a text naming the command unless
  // an answer already went out.
  ~State() {
    if (!answered.load() && sink) sink({false, "command " + command + " ended without an answer"});
  }
};

Responder::Responder(std::string command, Sink sink)
    : state_(std::make_shared<State>(std::move(command), std::move(sink))) {}

bool Responder::complete(Answer answer) {
  // exchange sets the flag and returns its old value in one step, so two threads answering at once
  // cannot both pass. A default-constructed Responder has no state and always returns false.
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(answer));
  return true;
}

bool Responder::resolve_json(std::string json_text) {
  return complete({true, std::move(json_text)});
}

bool Responder::resolve(const nlohmann::json& value) {
  // Invalid UTF-8 in a string is replaced rather than failing the answer.
  return resolve_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Responder::reject(std::string text) {
  return complete({false, std::move(text)});
}

bool Responder::answered() const {
  return state_ && state_->answered.load();
}

std::string Call::missing_state_text(std::string_view parameter) const {
  return "the state `" + std::string(parameter) + "` of command `" + command +
         "` is not registered";
}

std::string unknown_command_text(std::string_view command) {
  return "unknown command " + std::string(command);
}

}  // namespace kavro::shell
