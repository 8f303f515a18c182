#include "net/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kavro::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// getaddrinfo's codes as Asio's resolver reports them, so that the texts stay
// the ones the technician's sentences are chosen by.
boost::system::error_code lookup_error(int code) {
  switch (code) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    default:  // EAI_SYSTEM
      return {errno, boost::system::system_category()};
  }
}

NameLookup resolve_now(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  NameLookup out;
  if (int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); code != 0) {
    out.error = lookup_error(code);
    return out;
  }
  for (auto* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    out.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return out;
}

// Shared by the lookup thread and the waiting task. The thread touches only
// this, under the mutex; `waiter` is used on the task's strand alone.
struct Pending {
  std::mutex mutex;
  bool answered = false;
  bool abandoned = false;  // the task has gone: nothing more to wake
  NameLookup answer;
  asio::any_io_executor strand;
  asio::steady_timer* waiter = nullptr;
};

// The task's side: whatever way the task ends (an answer, the deadline, or
// its frame destroyed with the runtime), the thread wakes nobody afterwards.
// The strand is let go here too, while its io_context surely still stands:
// the thread may hold the last reference long after the runtime has gone.
struct Abandon {
  std::shared_ptr<Pending> pending;
  ~Abandon() {
    pending->waiter = nullptr;
    std::lock_guard lock(pending->mutex);
    pending->abandoned = true;
    pending->strand = {};
  }
};

void start_thread(std::shared_ptr<Pending> pending, std::string host, std::string port) {
  std::thread([pending = std::move(pending), host = std::move(host), port = std::move(port)] {
    auto answer = resolve_now(host, port);
    std::lock_guard lock(pending->mutex);
    pending->answer = std::move(answer);
    pending->answered = true;
    if (pending->abandoned) return;
    asio::post(pending->strand, [pending] {
      if (pending->waiter) pending->waiter->cancel();
    });
  }).detach();
}

}  // namespace

asio::awaitable<NameLookup> look_up(std::string host, std::string port,
                                    std::chrono::steady_clock::time_point deadline) {
  auto pending = std::make_shared<Pending>();
  pending->strand = co_await asio::this_coro::executor;
  asio::steady_timer timer(pending->strand, deadline);
  pending->waiter = &timer;
  Abandon abandon{pending};
  try {
    start_thread(pending, std::move(host), std::move(port));
  } catch (const std::system_error& e) {
    NameLookup failed;
    failed.error = e.code();
    co_return failed;
  }
  for (;;) {
    {
      std::lock_guard lock(pending->mutex);
      if (pending->answered) co_return std::move(pending->answer);
    }
    // Woken early by the thread's answer (the wait is cancelled), or at the
    // deadline. No other wake-up is checked for between the look above and
    // the start of this wait: both run on the strand, and so does the wake-up.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      std::lock_guard lock(pending->mutex);
      if (pending->answered) co_return std::move(pending->answer);
      NameLookup late;
      late.timed_out = true;
      co_return late;
    }
  }
}

}  // namespace kavro::net
