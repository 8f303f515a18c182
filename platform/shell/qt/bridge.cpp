#include "platform/shell/qt/bridge.hpp"

#include "common/log.hpp"
#include "platform/shell/call_message.hpp"
#include "platform/shell/permissions.hpp"
#include "platform/shell/qt/builtins.hpp"
#include "platform/shell/qt/main_thread.hpp"
#include "platform/shell/qt/qt_log.hpp"
#include "platform/shell/qt/shell_window.hpp"
#include "platform/shell/qt/web_page.hpp"

#include <boost/asio/post.hpp>

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QPointer>

#include <utility>

namespace kavro::shell {
namespace {

QString to_qstring(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString clipboard_refusal() {
  return QStringLiteral("the clipboard is open only to the program's own page");
}

}  // namespace

Bridge::Bridge(BridgeShared& shared, ShellWindow& window, QObject* parent)
    : QObject(parent), shared_(shared), window_(window) {
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this,
          [this] { Q_EMIT clipboard_changed(++clipboard_changes_); });
}

Responder Bridge::responder_for(double id, std::string command) {
  // Answers may come from any thread and after the window is gone: they go
  // through the main thread and reach the page only while this bridge lives.
  // An answer for a page that has since been replaced is dropped: the new
  // page numbers its calls afresh.
  QPointer<Bridge> self(this);
  std::weak_ptr<MainThread> main = shared_.main;
  return Responder(std::move(command), [self, main, id, page = page_](Answer answer) {
    auto deliver = [self, id, page, answer = std::move(answer)] {
      if (self && self->page_ == page) self->deliver_answer(id, answer);
    };
    if (auto m = main.lock()) m->post(std::move(deliver));
  });
}

void Bridge::invoke(const QJsonValue& id, const QJsonValue& command, const QJsonValue& args,
                    const QJsonValue& document) {
  auto name = command.isString() ? command.toString().toStdString() : std::string();
  // The document that a starting load replaces still runs until the new one
  // is there; were its calls taken, they would run for the new page (a
  // session's busy flag set behind it) and answer it under their old ids.
  // Unanswered, they go with their document.
  const QString mark = document.toString();
  if (!mark.isEmpty() && mark == leaving_) {
    shell_log()->debug("dropped command {} of the page that is being replaced", name);
    return;
  }
  if (!mark.isEmpty()) showing_ = mark;
  auto responder = responder_for(id.toDouble(-1), name);
  const bool local = is_page_origin(window_.page()->url());
  if (!local) {
    shell_log()->warn("refused command {} from {}", name,
                      window_.page()->url().toDisplayString().toStdString());
    responder.reject("commands are accepted only from the program's own page");
    return;
  }
  if (!command.isString()) {
    responder.reject("the call names no command");
    return;
  }
  if (!args.isString() && !args.isNull() && !args.isUndefined()) {
    responder.reject("invalid args for command `" + name + "`: the arguments are not JSON text");
    return;
  }
  const QString text = args.toString();
  if (static_cast<std::size_t>(text.size()) > max_args_bytes) {  // UTF-8 is never shorter
    responder.reject("invalid args for command `" + name + "`: the arguments are larger than " +
                     std::to_string(max_args_bytes) + " bytes");
    return;
  }

  // Parsing runs on the pool so a large or deep argument never stalls the
  // window; the strand keeps calls in the order the page made them.
  QPointer<Bridge> self(this);
  std::weak_ptr<MainThread> main = shared_.main;
  boost::asio::post(shared_.parse_strand,
                    [self, main, page = page_, name = std::move(name), utf8 = text.toStdString(),
                     responder = std::move(responder)]() mutable {
                      auto parsed = parse_call(name, utf8);
                      if (!parsed) {
                        responder.reject(parsed.error().render());
                        return;
                      }
                      auto m = main.lock();
                      if (!m) return;
                      m->post([self, page, responder, parsed = std::move(*parsed)]() mutable {
                        // A call of a page that has gone does not run.
                        if (!self || self->page_ != page) return;
                        Call call{std::move(parsed.command), std::move(parsed.args),
                                  std::move(responder), self->shared_.app, self->shared_.state};
                        self->dispatch_when_ready(std::move(call));
                      });
                    });
}

bool Bridge::clipboard_allowed() const {
  return is_page_origin(window_.page()->url());
}

QJsonValue Bridge::read_clipboard() {
  if (!clipboard_allowed()) return QJsonValue(clipboard_refusal());
  // The count goes first: a change during the read makes the page read again.
  const double changes = clipboard_changes_;
  return QJsonArray{changes, QGuiApplication::clipboard()->text(QClipboard::Clipboard)};
}

void Bridge::write_clipboard(const QJsonValue& id, const QString& text) {
  if (!clipboard_allowed()) {
    Q_EMIT answered(id.toDouble(-1), false, clipboard_refusal());
    return;
  }
  QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
  Q_EMIT answered(id.toDouble(-1), true, QStringLiteral("null"));
}

void Bridge::page_loading() {
  ++page_;
  ++preparing_;
  held_.clear();
  ++loads_;
  if (!showing_.isEmpty()) leaving_ = std::exchange(showing_, QString());
}

void Bridge::page_load_ended(bool failed) {
  if (loads_ > 0) --loads_;
  if (failed && loads_ == 0) leaving_.clear();
}

void Bridge::page_ready() {
  if (preparing_ == 0 || --preparing_ > 0) return;
  auto held = std::move(held_);
  held_.clear();
  for (auto& call : held) dispatch(std::move(call));
}

void Bridge::dispatch_when_ready(Call call) {
  if (preparing_ > 0)
    held_.push_back(std::move(call));
  else
    dispatch(std::move(call));
}

void Bridge::dispatch(Call call) {
  if (auto key = builtin_key(call.command)) {
    // invoke() has already refused calls from any other origin.
    if (!allows(shared_.context.permissions, *key, window_.label(), /*local_origin=*/true)) {
      shell_log()->debug("refused built-in command {}", *key);
      call.responder.reject(refusal_text(*key));
      return;
    }
    BuiltinEnv env{shared_.context, window_, shared_.emit, shared_.next_listener};
    auto result = call_builtin(*key, call.args, env);
    if (!result)
      call.responder.reject(unsupported_text(*key));
    else if (*result)
      call.responder.resolve(**result);
    else
      call.responder.reject(result->error().render());
    return;
  }
  // The program's own commands are never checked against the permissions.
  try {
    if (!shared_.handler || !shared_.handler(call))
      call.responder.reject(unknown_command_text(call.command));
  } catch (const std::exception& e) {
    shell_log()->error("command {} failed: {}", call.command, e.what());
    call.responder.reject("command " + call.command + " failed: " + e.what());
  }
}

void Bridge::deliver_answer(double id, const Answer& answer) {
  Q_EMIT answered(id, answer.ok, to_qstring(answer.body));
  if (!shared_.answered_once) {
    shared_.answered_once = true;
    shell_log()->debug("page ready: its first command is answered");
  }
}

void Bridge::deliver_event(const std::string& event, const std::string& payload) {
  // Meant for the page that is going, or emitted while the program lets go of it.
  if (preparing_ > 0) return;
  Q_EMIT emitted(to_qstring(event), to_qstring(payload));
}

}  // namespace kavro::shell
