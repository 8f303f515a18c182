// The object that the page's bridge script talks to over QWebChannel, one
// per window: calls come in through invoke(), answers and events go out as
// signals, always on the main thread.
#pragma once

#include "platform/app_handle.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/context.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <QJsonValue>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kavro::shell {

class MainThread;
class ShellWindow;

// What every window's bridge shares.
struct BridgeShared {
  const Context& context;
  std::shared_ptr<const StateRegistry> state;
  CommandHandler handler;
  std::shared_ptr<MainThread> main;
  // Calls are parsed here, off the main thread, in arrival order.
  boost::asio::strand<boost::asio::any_io_executor> parse_strand;
  AppHandlePtr app;
  std::function<void(std::string event, std::string payload)> emit;  // main thread
  std::uint64_t next_listener = 0;
  bool answered_once = false;  // the page is ready once its first call is answered
};

class Bridge final : public QObject {
  Q_OBJECT

 public:
  Bridge(BridgeShared& shared, ShellWindow& window, QObject* parent);

  // Every call names the calling document by its own mark (the bridge
  // script makes one per document), and so does announce(), which the
  // script calls once when its channel opens. A call of a document that a
  // load is replacing never runs for the new page.

  // id: the page's call number, echoed in answered(); command: its name;
  // args: the arguments as JSON text. Each is checked here.
  Q_INVOKABLE void invoke(const QJsonValue& id, const QJsonValue& command, const QJsonValue& args,
                          const QJsonValue& document);
  Q_INVOKABLE void announce(const QJsonValue& document);

  // The clipboard's plain text, returned as [change count, text] (or a
  // refusal text) so that the web channel encodes it once, and its
  // replacement, answered in answered() with null. The page's
  // navigator.clipboard readText() and writeText() come here: the engine's
  // own clipboard calls keep megabytes for good while video plays, and the
  // page reads every second of a session. clipboard_changed() tells the page
  // that the system clipboard changed, so that it reads only then.
  Q_INVOKABLE QJsonValue read_clipboard(const QJsonValue& document);
  Q_INVOKABLE void write_clipboard(const QJsonValue& id, const QString& text,
                                   const QJsonValue& document);

  void deliver_event(const std::string& event, const std::string& payload);

  // A new page is loading in the window. Until page_ready() the page's calls
  // wait and events are dropped. The document that was showing runs on until
  // a new one replaces it, and a load may also end without replacing it
  // (stopped, failed): until that is known its calls, and answers still owed
  // to it, wait. A document not seen before replaces every earlier one.
  void page_loading();
  void page_ready();
  // That load has ended, however: succeeded, failed or stopped. Once no load
  // is under way, the shell asks the page which document it shows: the one
  // that was showing goes on, or what waited for it is dropped.
  void page_load_ended();

 Q_SIGNALS:
  void answered(double id, bool ok, const QString& body);
  void emitted(const QString& event, const QString& payload);
  // count: how often the system clipboard has changed since this bridge began.
  void clipboard_changed(double count);

 private:
  enum class Sender { current, undecided, gone };
  Sender sender(const QJsonValue& document);
  void document_shown(const QString& mark);
  void forget(QString& mark);
  void drop_undecided();
  void ask_for_document();
  void document_found(const QString& mark);
  // Runs `work` for document number `document` if it is the current one,
  // keeps it while that document's fate is undecided, and drops it otherwise.
  void run_for(std::uint64_t document, std::function<void()> work);

  bool clipboard_allowed() const;
  Responder responder_for(double id, std::string command);
  void deliver_answer(double id, const Answer& answer);
  void dispatch_when_ready(Call call);
  void dispatch(Call call);

  BridgeShared& shared_;
  ShellWindow& window_;
  // Documents are numbered as they are seen; a call and its answer belong
  // to the document that made it. 0: none.
  std::uint64_t documents_ = 0;
  QString current_;             // the mark of the document that calls now; empty while unknown
  std::uint64_t document_ = 0;  // and its number
  // The document that was showing when loading began, while it is unknown
  // whether the loads replaced it; what it sends meanwhile waits in undecided_.
  QString staying_;
  std::uint64_t staying_document_ = 0;
  std::vector<std::function<void()>> undecided_;
  std::deque<QString> gone_;    // marks of the last documents replaced
  std::uint64_t question_ = 0;  // the last question to the page about its document
  int preparing_ = 0;           // loads whose page_ready() is still to come
  int loads_ = 0;               // loads started and not yet ended
  std::vector<std::pair<std::uint64_t, Call>> held_;
  double clipboard_changes_ = 0;
};

}  // namespace kavro::shell
