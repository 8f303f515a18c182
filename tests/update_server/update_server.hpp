// A scripted HTTP update server on 127.0.0.1 for the updater's tests: each
// request target gets the reply set for it (404 otherwise), and every request
// is recorded. It also answers absolute-URI targets, so it can stand in as a
// proxy.
#pragma once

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
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string accept;
  std::string user_agent;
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

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavro::update_test
