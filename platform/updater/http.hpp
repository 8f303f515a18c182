// One HTTP GET with libcurl, as the updater makes it: the proxy comes from the
// standard environment variables (http_proxy, https_proxy, all_proxy,
// no_proxy), redirects are followed, and no overall time limit is set. The
// body is bounded, and a transfer that receives nothing for a while ends.
#pragma once

#include "common/error.hpp"
#include "platform/updater/settings.hpp"

#include <chrono>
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
  // A success's body past this many bytes is refused: by its announced length
  // before any of it is kept, else as soon as the count passes it. The error
  // names the body ("the package is larger than …").
  // The defaults are the release manifest's: a package download names its own.
  std::string body_name = "answer";
  std::uint64_t max_body = max_release_manifest_bytes;
  // No byte received for this long ends the transfer.
  std::chrono::milliseconds stall_limit = transfer_stall_limit;
  // Called after every received piece: bytes in it, total length when known.
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk{};
};

struct HttpResponse {
  long status = 0;
  std::string body{};  // only for a success status; nobody reads the others'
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
