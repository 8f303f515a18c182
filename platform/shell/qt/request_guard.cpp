/*
 * Decides every request made through the page's profile. Requests for the page's own origin and
 * for data:, blob: and about: content pass untouched; any other one is blocked and logged with its
 * address.
 */
#include "platform/shell/qt/request_guard.hpp"

#include "common/log.hpp"
#include "platform/shell/qt/qt_log.hpp"
#include "platform/shell/qt/web_page.hpp"

namespace kavro::shell {

bool request_stays_inside(const QUrl& url) {
  if (is_page_origin(url)) return true;
  const QString scheme = url.scheme();
  return scheme == QLatin1String("data") || scheme == QLatin1String("blob") ||
         scheme == QLatin1String("about");
}

void RequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  if (request_stays_inside(url)) return;
  info.block(true);
  shell_log()->warn("refused a request of the page to {}", url.toDisplayString().toStdString());
}

}  // namespace kavro::shell
