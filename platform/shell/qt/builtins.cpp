/*
 * Carries out the shell's built-in commands. call_builtin looks the key up in a fixed table of
 * handlers. On a match it wraps the args in a Call whose command reads "plugin:" plus the key,
 * then runs the handler with the caller's environment. Window handlers resolve their window
 * through target_window, and window_query turns a lambda over that window into the JSON answer.
 * Event handlers check the event name first: listen hands out ids from the counter shared through
 * BuiltinEnv, and emit passes the serialized payload to env.emit. Keys missing from the table give
 * nullopt, so the caller can report unsupported_text.
 */
#include "platform/shell/qt/builtins.hpp"

#include "platform/shell/args.hpp"
#include "platform/shell/qt/shell_window.hpp"

#include <QWindow>
#include <QtGlobal>

#include <map>

namespace kavro::shell {
namespace {

using nlohmann::json;
using Handler = Result<json> (*)(const Call& call, BuiltinEnv& env);

// Builds a success Result, constructing the JSON value in place.
Result<json> ok(json value) {
  return {boost::system::in_place_value, std::move(value)};
}

// An empty name is refused, and every character must be an ASCII letter, a digit or one of - / :
// _. For example, "app:ready" passes, while "app ready" fails at the space.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A failure from string_arg is passed on unchanged; a string that valid_event_name rejects gets an
// error naming the command and the allowed characters.
Result<std::string> event_arg(const Call& call) {
  auto event = string_arg(call, "event");
  if (!event) return event;
  if (!valid_event_name(*event))
    return Error("invalid args `event` for command `" + call.command +
                 "`: event names hold only letters, digits, '-', '/', ':' and '_'");
  return event;
}

// Window commands name their window; it must be the caller's own.
Result<ShellWindow*> target_window(const Call& call, BuiltinEnv& env) {
  // "label" is optional, and without it the caller's window is meant. Any label other than the
  // caller's own is reported as not found, so a page can never act on another window.
  if (call.args.contains("label")) {
    auto label = string_arg(call, "label");
    if (!label) return label.error();
    if (*label != env.window.label()) return Error("window `" + *label + "` not found");
  }
  return &env.window;
}

// A query of the calling window: `Query` maps the window to the answer.
template <auto Query>
Result<json> window_query(const Call& call, BuiltinEnv& env) {
  auto w = target_window(call, env);
  if (!w) return w.error();
  // Query's result converts to json, so lambdas returning bool, double, string, json or nullptr
  // all fit.
  return ok(Query(**w));
}

// One of the context's texts.
template <std::string Context::*Member>
Result<json> context_text(const Call&, BuiltinEnv& env) {
  // The member pointer chosen in the table picks which of the Context's strings is returned.
  return ok(env.context.*Member);
}

// Logical size times the device pixel ratio, rounded: 800x600 at a ratio of 1.25 gives 1000x750.
// position_of scales the same way.
json size_of(QSize size, qreal scale) {
  return {{"width", qRound(size.width() * scale)}, {"height", qRound(size.height() * scale)}};
}
json position_of(QPoint p, qreal scale) {
  return {{"x", qRound(p.x() * scale)}, {"y", qRound(p.y() * scale)}};
}

Result<json> listen(const Call& call, BuiltinEnv& env) {
  auto event = event_arg(call);
  if (!event) return event.error();
  // Pre-increment, so the id returned is one above the counter's previous value, and every call
  // takes a fresh id.
  return ok(++env.next_listener);
}

Result<json> unlisten(const Call& call, BuiltinEnv&) {
  auto event = event_arg(call);
  if (!event) return event.error();
  // Only the name is checked; no listener state is kept here, so any well-formed name gives null.
  return ok(nullptr);
}

Result<json> emit_event(const Call& call, BuiltinEnv& env) {
  auto event = event_arg(call);
  if (!event) return event.error();
  // A missing payload becomes JSON null. The dump is compact, and replace swaps invalid UTF-8
  // instead of throwing.
  auto payload = call.args.value("payload", json());
  env.emit(*event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
  return ok(nullptr);
}

Result<json> set_fullscreen(const Call& call, BuiltinEnv& env) {
  auto w = target_window(call, env);
  if (!w) return w.error();
  // The window is resolved first, so a foreign label is reported even when "value" is missing.
  auto on = bool_arg(call, "value");
  if (!on) return on.error();
  (*w)->set_fullscreen(*on);
  return ok(nullptr);
}

using W = ShellWindow&;

const std::map<std::string, Handler, std::less<>>& handlers() {
  // Built once on first use. std::less<> lets find take the string_view key without building a
  // std::string.
  static const std::map<std::string, Handler, std::less<>> table{
      {"app|version", context_text<&Context::version>},
      {"app|name", context_text<&Context::product_name>},
      {"app|identifier", context_text<&Context::identifier>},
      {"app|shell_version", [](const Call&, BuiltinEnv&) { return ok(std::string(qVersion())); }},
      {"event|listen", listen},
      {"event|unlisten", unlisten},
      {"event|emit", emit_event},
      {"window|set_fullscreen", set_fullscreen},
      {"window|toggle_maximize", window_query<[](W w) {
         w.toggle_maximized();
         // Toggling has no answer beyond null.
         return nullptr;
       }>},
      {"window|is_fullscreen", window_query<[](W w) { return w.isFullScreen(); }>},
      {"window|is_maximized", window_query<[](W w) { return w.isMaximized(); }>},
      {"window|is_minimized", window_query<[](W w) { return w.isMinimized(); }>},
      {"window|is_focused", window_query<[](W w) { return w.isActiveWindow(); }>},
      {"window|is_visible", window_query<[](W w) { return w.isVisible(); }>},
      {"window|is_enabled", window_query<[](W w) { return w.isEnabled(); }>},
      {"window|is_decorated",
       window_query<[](W w) { return !w.windowFlags().testFlag(Qt::FramelessWindowHint); }>},
      {"window|is_resizable", window_query<[](W w) { return w.minimumSize() != w.maximumSize(); }>},
      {"window|is_always_on_top",
       window_query<[](W w) { return w.windowFlags().testFlag(Qt::WindowStaysOnTopHint); }>},
      {"window|title", window_query<[](W w) { return w.windowTitle().toStdString(); }>},
      {"window|scale_factor", window_query<[](W w) { return w.devicePixelRatioF(); }>},
      {"window|inner_size",
       window_query<[](W w) { return size_of(w.size(), w.devicePixelRatioF()); }>},
      {"window|outer_size",
       window_query<[](W w) { return size_of(w.frameGeometry().size(), w.devicePixelRatioF()); }>},
      {"window|inner_position", window_query<[](W w) {
         // geometry() is the client area and frameGeometry() includes the frame, which is what
         // separates inner from outer.
         return position_of(w.geometry().topLeft(), w.devicePixelRatioF());
       }>},
      {"window|outer_position", window_query<[](W w) {
         return position_of(w.frameGeometry().topLeft(), w.devicePixelRatioF());
       }>},
  };
  return table;
}

}  // namespace

std::optional<Result<nlohmann::json>> call_builtin(std::string_view key, const nlohmann::json& args,
                                                   BuiltinEnv& env) {
  auto it = handlers().find(key);
  // nullopt means "not implemented here", distinct from a handler's own error Result.
  if (it == handlers().end()) return std::nullopt;
  Call call;
  // The command text appears in argument errors, such as the one from event_arg.
  call.command = "plugin:" + std::string(key);
  call.args = args;
  return it->second(call, env);
}

std::string unsupported_text(std::string_view key) {
  return "command " + std::string(key) + " is not supported by this shell";
}

}  // namespace kavro::shell
