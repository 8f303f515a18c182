// Where a "wss://" URL points: what the connect step resolves, verifies and
// asks for in its opening handshake.
#pragma once

#include "common/error.hpp"

#include <string>
#include <string_view>

namespace kavro::net {

inline constexpr std::string_view default_wss_port = "443";

struct WsTarget {
  std::string host;         // for the resolver and certificate verification (no brackets)
  std::string port;         // the URL's port, or 443
  std::string host_header;  // the authority as the URL writes it: host[:port]
  std::string resource;     // path and query; "/" when the URL has no path
  friend bool operator==(const WsTarget&, const WsTarget&) = default;
};

// "wss://" + server + path: plain concatenation, nothing trimmed or escaped.
std::string signaling_url(std::string_view server, std::string_view path);

// The target of a URL, or "URL error: …" when it cannot be used.
Result<WsTarget> parse_ws_url(std::string_view url);

}  // namespace kavro::net
