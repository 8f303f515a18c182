// Keeps the page off the network. Its files come from its own origin, its
// bridge is the web channel over the engine's own IPC and its signaling goes
// through the program's commands, so no request of it needs to leave the
// engine. The policy still names the IPC origin http://ipc.localhost, but the
// engine resolves every *.localhost name to loopback, where any local program
// may listen: the profile refuses those requests, and every other one that
// would open a connection.
#pragma once

#include <QWebEngineUrlRequestInterceptor>

namespace kavro::shell {

// True for the page's own origin and for content the engine holds itself
// (data:, blob:, about:); false for everything else, the network above all.
bool request_stays_inside(const QUrl& url);

class RequestGuard final : public QWebEngineUrlRequestInterceptor {
 public:
  explicit RequestGuard(QObject* parent) : QWebEngineUrlRequestInterceptor(parent) {}

  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

}  // namespace kavro::shell
