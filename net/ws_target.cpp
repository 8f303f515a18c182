#include "net/ws_target.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

namespace kavro::net {

std::string signaling_url(std::string_view server, std::string_view path) {
  std::string url = "wss://";
  url += server;
  url += path;
  return url;
}

Result<WsTarget> parse_ws_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("URL error: " + parsed.error().message());
  const auto& u = *parsed;
  if (u.scheme() != "wss") return Error("URL error: URL scheme not supported");
  WsTarget target;
  target.host = u.host_address();
  if (target.host.empty()) return Error("URL error: No host name in the URL");
  target.port = u.port();
  if (target.port.empty()) {
    target.port = default_wss_port;
  } else {
    unsigned number = 0;
    auto [end, ec] =
        std::from_chars(target.port.data(), target.port.data() + target.port.size(), number);
    // from_chars must consume every character: "80x" stops early and "99999" exceeds 65535, so
    // both are refused.
    if (ec != std::errc{} || end != target.port.data() + target.port.size() || number > 65535)
      return Error("URL error: invalid port number");
  }
  // After an authority the path is empty or starts with "/"; the parser lets
  // "host:port/x" through as an empty port and the path "port/x".
  auto path = u.encoded_path();
  if (!path.empty() && path.front() != '/') return Error("URL error: invalid port number");
  target.host_header = u.encoded_host_and_port();
  target.resource = u.encoded_target();
  if (path.empty()) target.resource.insert(0, "/");
  return target;
}

}  // namespace kavro::net
