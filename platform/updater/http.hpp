// One HTTP GET with libcurl, as the updater makes it: the proxy comes from the
// standard environment variables (http_proxy, https_proxy, all_proxy,
// no_proxy), redirects are followed, and no time limit is set.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kavro::updater {

struct HttpRequest {
  std::string url{};
  std::string accept{};
  std::string user_agent{};
  bool plain_http_allowed = false;  // otherwise only https, redirects included
  // Called after every received piece: bytes in it, total length when known.
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk{};
};

struct HttpResponse {
  long status = 0;
  std::string body{};
};

// An answer with any status, or the transport's failure.
Result<HttpResponse> http_get(const HttpRequest& request);

inline bool is_success(long status) {
  return status >= 200 && status < 300;
}

// "404 Not Found"; the bare number for codes without a standard reason.
std::string status_text(long status);

// Whether the URL's scheme is one the request may use.
bool scheme_allowed(std::string_view url, bool plain_http_allowed);

}  // namespace kavro::updater
