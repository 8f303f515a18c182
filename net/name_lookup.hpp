// The system's name lookup with a deadline the caller can rely on.
//
//   auto found = co_await look_up(host, "443", deadline);
//   if (found.timed_out) ...;  else if (found.error) ...;  else found.endpoints
//
// The system resolver (getaddrinfo) cannot be interrupted: a DNS server that
// never answers keeps it for as long as the resolver configuration says
// (half a minute by default). So the lookup runs on a thread of its own that
// owns its query and its answer, and the caller stops waiting at the deadline;
// an answer that comes after the caller has gone is dropped by that thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace kavro::net {

struct NameLookup {
  bool timed_out = false;
  boost::system::error_code error;                        // the resolver's failure
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // in the resolver's order
};

// Resolves host and port for a TCP connection as Asio's resolver does (any
// address family, no flags). Must be awaited on a strand or a single-threaded
// executor.
boost::asio::awaitable<NameLookup> look_up(std::string host, std::string port,
                                           std::chrono::steady_clock::time_point deadline);

}  // namespace kavro::net
