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
#include <memory>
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

  // id: the page's call number, echoed in answered(); command: its name;
  // args: the arguments as JSON text; document: the calling document's own
  // mark (the bridge script makes one per document). Each is checked here.
  Q_INVOKABLE void invoke(const QJsonValue& id, const QJsonValue& command, const QJsonValue& args,
                          const QJsonValue& document);

  // The clipboard's plain text, returned as [change count, text] (or, to
  // another origin, the refusal text) so that the web channel encodes it
  // once, and its replacement, answered in answered() with null. The page's
  // navigator.clipboard readText() and writeText() come here: the engine's
  // own clipboard calls keep megabytes for good while video plays, and the
  // page reads every second of a session. clipboard_changed() tells the page
  // that the system clipboard changed, so that it reads only then.
  Q_INVOKABLE QJsonValue read_clipboard();
  Q_INVOKABLE void write_clipboard(const QJsonValue& id, const QString& text);

  void deliver_event(const std::string& event, const std::string& payload);

  // A new page is loading in the window: answers still owed to the previous
  // page go nowhere, its calls not yet dispatched are dropped, and until
  // page_ready() the new page's calls wait and events are dropped. The
  // previous document runs on until the new one replaces it: what it calls
  // meanwhile is dropped too.
  void page_loading();
  void page_ready();
  // That load has ended; a load that failed (the previous document stays)
  // lets that document call again, unless another load has started since.
  void page_load_ended(bool failed);

 Q_SIGNALS:
  void answered(double id, bool ok, const QString& body);
  void emitted(const QString& event, const QString& payload);
  // count: how often the system clipboard has changed since this bridge began.
  void clipboard_changed(double count);

 private:
  bool clipboard_allowed() const;
  Responder responder_for(double id, std::string command);
  void deliver_answer(double id, const Answer& answer);
  void dispatch_when_ready(Call call);
  void dispatch(Call call);

  BridgeShared& shared_;
  ShellWindow& window_;
  std::uint64_t page_ = 0;  // counts the loads; a call belongs to the page it came from
  int preparing_ = 0;       // loads whose page_ready() is still to come
  std::vector<Call> held_;
  QString showing_;  // the mark of the document that calls now
  QString leaving_;  // the mark of the document that was showing when a load started
  int loads_ = 0;    // loads started and not yet ended
  double clipboard_changes_ = 0;
};

}  // namespace kavro::shell
