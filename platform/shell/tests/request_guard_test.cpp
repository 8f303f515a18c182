/*
 * Tests request_stays_inside, which decides from the URL alone whether a page request is served.
 * Only the app's scheme at host localhost, with no port or user part, plus data:, blob: and about:
 * URLs, stay inside. Every other scheme and host is outside.
 */
#include "platform/shell/qt/request_guard.hpp"

#include <gtest/gtest.h>

#include <QUrl>

namespace kavro::shell {
namespace {

TEST(RequestGuard, OnlyThePagesOriginAndContentOfTheEngineStayInside) {
  const struct {
    const char* url;
    bool inside;
  } cases[] = {
      {"kavro://localhost/index.html", true},
      {"kavro://localhost/icon.png?x=1", true},
      {"data:image/png;base64,AAAA", true},
      {"blob:kavro://localhost/7f6c1e52-4a4b-4c2e-9a43-2a3c4e5f6a7b", true},
      {"about:blank", true},
      // The policy's IPC origin and its neighbours: loopback wherever they point.
      {"http://ipc.localhost/probe", false},
      {"https://ipc.localhost/probe", false},
      {"ws://ipc.localhost/", false},
      {"wss://ipc.localhost/", false},
      {"http://x.ipc.localhost/", false},
      {"http://localhost/", false},
      {"http://127.0.0.1:9/", false},
      {"https://example.com/", false},
      {"ipc://localhost/", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/x", false},
      // Our scheme, but not our origin.
      {"kavro://elsewhere/index.html", false},
      {"kavro://localhost:8080/index.html", false},
      {"kavro://user@localhost/index.html", false},
  };
  // Each case is read as Latin-1 into a QUrl; every URL here is ASCII.
  for (const auto& c : cases)
    EXPECT_EQ(request_stays_inside(QUrl(QString::fromLatin1(c.url))), c.inside) << c.url;
}

}  // namespace
}  // namespace kavro::shell
