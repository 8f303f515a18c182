// A scripted HTTP update server on 127.0.0.1 for the updater's tests: each
// request target gets the reply set for it (404 otherwise), and every request
// is recorded. It also answers absolute-URI targets, so it can stand in as a
// proxy. A reply can misbehave: announce a length it does not keep, send more
// than it announced, trickle, or stop half-way and hold the connection open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::update_test {

struct Reply {
  unsigned status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // extra header fields
  // Announce the whole body but send only this many bytes, then hang up.
  std::optional<std::size_t> cut_after{};
  // The Content-Length field, when it is not the body's size; `no_length`
  // leaves it out, so the body ends with the connection.
  std::optional<std::uint64_t> announced_length{};
  bool no_length = false;
  // Bytes sent after the body, for as long as the client keeps reading.
  std::uint64_t filler = 0;
  // The body in this many pieces, `pause` between two of them.
  std::size_t pieces = 1;
  std::chrono::milliseconds pause{};
  // After this many bytes of the body nothing more comes, and the connection
  // stays open until the client hangs up.
  std::optional<std::size_t> stall_after{};
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string accept;
  std::string user_agent;
  unsigned short client_port = 0;
  std::uint64_t bytes_sent = 0;  // of the body and filler, once the reply has ended
};

class UpdateServer {
 public:
  explicit UpdateServer(unsigned short port = 0);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port>" + path
  std::string url(std::string_view path) const;

  void set(const std::string& target, Reply reply);
  // Asked for targets without a reply of their own.
  void set_fallback(std::function<std::optional<Reply>(std::string_view target)> fallback);

  std::vector<SeenRequest> requests() const;
  // The requests once every reply has ended (waiting at most 10 s for that).
  std::vector<SeenRequest> finished_requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavro::update_test
