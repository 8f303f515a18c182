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
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <algorithm>
#include <utility>

namespace kavro::shell {
namespace {

QString to_qstring(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString clipboard_refusal() {
  return QStringLiteral("the clipboard is open only to the program's own page");
}

QString replaced_refusal() {
  return QStringLiteral("the page is being replaced");
}

// How many replaced documents are remembered: their messages still on the
// way come within moments of their going.
constexpr std::size_t gone_kept = 16;

}  // namespace

Bridge::Bridge(BridgeShared& shared, ShellWindow& window, QObject* parent)
    : QObject(parent), shared_(shared), window_(window) {
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this,
          [this] { Q_EMIT clipboard_changed(++clipboard_changes_); });
}

Bridge::Sender Bridge::sender(const QJsonValue& document) {
  const QString mark = document.toString();
  // Only the bridge script calls here, and it always names its document.
  if (mark.isEmpty()) return current_.isEmpty() ? Sender::gone : Sender::current;
  if (mark == current_) return Sender::current;
  if (mark == staying_) return Sender::undecided;
  if (std::find(gone_.begin(), gone_.end(), mark) != gone_.end()) return Sender::gone;
  document_shown(mark);
  return Sender::current;
}

void Bridge::document_shown(const QString& mark) {
  // Documents follow one another in the window, and each one's messages
  // come in the order it sent them: a document not seen before has replaced
  // every earlier one.
  forget(current_);
  forget(staying_);
  drop_undecided();
  ++question_;  // answered already
  current_ = mark;
  document_ = ++documents_;
}

void Bridge::forget(QString& mark) {
  if (mark.isEmpty()) return;
  gone_.push_back(std::exchange(mark, QString()));
  if (gone_.size() > gone_kept) gone_.pop_front();
}

void Bridge::drop_undecided() {
  if (undecided_.empty()) return;
  shell_log()->debug("dropped {} calls and answers of the page that was replaced",
                     undecided_.size());
  undecided_.clear();
}

void Bridge::run_for(std::uint64_t document, std::function<void()> work) {
  if (document == 0) return;
  if (document == document_)
    work();
  else if (!staying_.isEmpty() && document == staying_document_)
    undecided_.push_back(std::move(work));
}

Responder Bridge::responder_for(double id, std::string command) {
  // Answers may come from any thread and after the window is gone: they go
  // through the main thread and reach the page only while this bridge lives.
  // An answer for a document that has since been replaced is dropped: the
  // new page numbers its calls afresh.
  QPointer<Bridge> self(this);
  std::weak_ptr<MainThread> main = shared_.main;
  return Responder(std::move(command), [self, main, id, document = document_](Answer answer) {
    auto deliver = [self, id, document, answer = std::move(answer)] {
      if (self)
        self->run_for(document, [self, id, answer] {
          if (self) self->deliver_answer(id, answer);
        });
    };
    if (auto m = main.lock()) m->post(std::move(deliver));
  });
}

void Bridge::announce(const QJsonValue& document) {
  sender(document);
}

void Bridge::invoke(const QJsonValue& id, const QJsonValue& command, const QJsonValue& args,
                    const QJsonValue& document) {
  auto name = command.isString() ? command.toString().toStdString() : std::string();
  // The document that a starting load replaces still runs until the new one
  // is there; were its calls taken, they would run for the new page (a
  // session's busy flag set behind it) and answer it under their old ids.
  // Unanswered, they go with their document; should the load leave it
  // showing, they run then.
  switch (sender(document)) {
    case Sender::gone:
      shell_log()->debug("dropped command {} of the page that is being replaced", name);
      return;
    case Sender::undecided:
      undecided_.push_back(
          [this, id, command, args, document] { invoke(id, command, args, document); });
      return;
    case Sender::current:
      break;
  }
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
  boost::asio::post(shared_.parse_strand, [self, main, document = document_, name = std::move(name),
                                           utf8 = text.toStdString(),
                                           responder = std::move(responder)]() mutable {
    auto parsed = parse_call(name, utf8);
    if (!parsed) {
      responder.reject(parsed.error().render());
      return;
    }
    auto m = main.lock();
    if (!m) return;
    auto call = std::make_shared<Call>(Call{std::move(parsed->command), std::move(parsed->args),
                                            std::move(responder), nullptr, nullptr});
    m->post([self, document, call] {
      // A call of a document that has gone does not run.
      if (!self) return;
      self->run_for(document, [self, call] {
        if (!self) return;
        call->app = self->shared_.app;
        call->state = self->shared_.state;
        self->dispatch_when_ready(std::move(*call));
      });
    });
  });
}

bool Bridge::clipboard_allowed() const {
  return is_page_origin(window_.page()->url());
}

QJsonValue Bridge::read_clipboard(const QJsonValue& document) {
  if (!clipboard_allowed()) return QJsonValue(clipboard_refusal());
  // The answer cannot wait: a document that may be going gets no text (the
  // page ignores a read that fails until its next one).
  if (sender(document) != Sender::current) return QJsonValue(replaced_refusal());
  // The count goes first: a change during the read makes the page read again.
  const double changes = clipboard_changes_;
  return QJsonArray{changes, QGuiApplication::clipboard()->text(QClipboard::Clipboard)};
}

void Bridge::write_clipboard(const QJsonValue& id, const QString& text,
                             const QJsonValue& document) {
  if (!clipboard_allowed()) {
    Q_EMIT answered(id.toDouble(-1), false, clipboard_refusal());
    return;
  }
  switch (sender(document)) {
    case Sender::gone:
      shell_log()->debug("dropped a clipboard write of the page that is being replaced");
      return;
    case Sender::undecided:
      undecided_.push_back([this, id, text, document] { write_clipboard(id, text, document); });
      return;
    case Sender::current:
      break;
  }
  QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
  Q_EMIT answered(id.toDouble(-1), true, QStringLiteral("null"));
}

void Bridge::page_loading() {
  ++preparing_;
  ++loads_;
  ++question_;  // whatever the page answers now may be out of date
  if (current_.isEmpty()) return;
  staying_ = std::exchange(current_, QString());
  staying_document_ = std::exchange(document_, 0);
}

void Bridge::page_load_ended() {
  if (loads_ > 0) --loads_;
  if (loads_ == 0 && !staying_.isEmpty()) ask_for_document();
}

void Bridge::ask_for_document() {
  // However the loads ended, the page itself tells which document it shows
  // now: one stopped or failed before its new document came leaves the old
  // one, one stopped after it leaves the new one, and the new document's
  // first message may still be on its way.
  const auto question = ++question_;
  QPointer<Bridge> self(this);
  window_.page()->runJavaScript(QStringLiteral("window.kavro ? window.kavro.documentMark : null"),
                                QWebEngineScript::MainWorld,
                                [self, question](const QVariant& mark) {
                                  if (self && self->question_ == question)
                                    self->document_found(mark.toString());
                                });
}

void Bridge::document_found(const QString& mark) {
  if (staying_.isEmpty()) return;
  if (mark == staying_) {
    shell_log()->debug("the page's load ended without replacing the document that called");
    current_ = std::exchange(staying_, QString());
    document_ = staying_document_;
    auto waiting = std::exchange(undecided_, {});
    for (auto& work : waiting) work();
    return;
  }
  forget(staying_);
  drop_undecided();
  if (!mark.isEmpty() && sender(QJsonValue(mark)) == Sender::current)
    shell_log()->debug("the page shows a new document");
}

void Bridge::page_ready() {
  if (preparing_ == 0 || --preparing_ > 0) return;
  auto held = std::exchange(held_, {});
  for (auto& [document, call] : held)
    run_for(document,
            [this, call = std::make_shared<Call>(std::move(call))] { dispatch(std::move(*call)); });
}

void Bridge::dispatch_when_ready(Call call) {
  if (preparing_ > 0)
    held_.emplace_back(document_, std::move(call));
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
