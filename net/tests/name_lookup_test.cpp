// The connect step against a DNS server that never answers: the system's own
// resolver, pointed at a silent server on loopback inside a network and mount
// namespace of the test's own (needs root, as in CI). The attempt runs in a
// child process, which alone enters the namespaces.
#include "net/connection.hpp"

#include "common/runtime.hpp"
#include "tests/support/pki.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace kavro::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto limit = 500ms;
// The resolver waits this long for its server, the longest it allows.
constexpr const char* resolver_config = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";

std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), {}));
}

// A DNS server on 127.0.0.1:53 that reads nothing until released; then it
// answers every query, queued ones first, with "no such name".
class SilentDns {
 public:
  SilentDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~SilentDns() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  // Answers for up to `wait` or until `done()` holds.
  template <class Done>
  bool answer_until(Done done, std::chrono::milliseconds wait) {
    for (auto until = Clock::now() + wait; Clock::now() < until;) {
      if (done()) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char packet[512];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      auto n =
          ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 12) continue;
      packet[2] |= 0x80;  // a response, to the same id and question
      packet[3] = 0x83;   // recursion available, NXDOMAIN
      ::sendto(fd_, packet, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               from_len);
    }
    return done();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Enters a network namespace with loopback alone and a mount namespace whose
// resolver configuration is `files`'s. The reason when it cannot.
std::string enter_private_network(const fs::path& files) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return std::string("unshare: ") + std::strerror(errno);
  // Private first: the bind mounts below must not reach the test's own system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + std::strerror(errno);
  for (const char* name : {"resolv.conf", "nsswitch.conf"}) {
    auto target = fs::path("/etc") / name;
    if (::mount((files / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "binding " + target.string() + ": " + std::strerror(errno);
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  if (s >= 0) ::close(s);
  if (!up) return std::string("bringing up loopback: ") + std::strerror(errno);
  return {};
}

// The child's whole run; its report goes to `out`, one item per line:
// "skip" and why, or the attempt's milliseconds, its result, and whether the
// lookup's thread ended once the server answered after all.
int attempt_in_private_network(const fs::path& files, std::FILE* out) {
  if (auto why = enter_private_network(files); !why.empty()) {
    std::fprintf(out, "skip\n%s\n", why.c_str());
    return 0;
  }
  SilentDns dns;
  if (!dns.bound()) {
    std::fprintf(out, "skip\nbinding 127.0.0.1:53: %s\n", std::strerror(errno));
    return 0;
  }
  // A first thread of the child's own, so that a sanitizer's helper thread,
  // started with it, is counted before as well as after.
  std::thread([] {}).join();
  const auto threads_before = thread_count();
  {
    Runtime runtime{2};
    ConnectionSettings settings{"kavro-silent.test", test::test_pki().ca_cert, std::nullopt};
    const auto start = Clock::now();
    auto conn = test::run_task(
        runtime.executor(), connect(runtime.executor(), settings, "/ws/agent", {.connect = limit}));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::fprintf(out, "%lld\n%s\n", static_cast<long long>(ms.count()),
                 conn ? "connected" : conn.error().render().c_str());
    std::fflush(out);
  }
  // The runtime is gone, its io_context with it; the lookup's thread is still
  // waiting for the server. Once answered it must end without touching what
  // the attempt left behind (the sanitizer builds watch that).
  bool ended = dns.answer_until([&] { return thread_count() <= threads_before; }, 10s);
  std::fprintf(out, "%s\n", ended ? "thread ended" : "thread still running");
  return 0;
}

TEST(NameLookup, ALookupThatNeverAnswersEndsTheAttemptAtTheLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  test::TempDir files;
  test::write_file(files / "resolv.conf", resolver_config);
  test::write_file(files / "nsswitch.conf", "hosts: dns\n");

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::FILE* out = ::fdopen(pipe_fds[1], "w");
    int status = attempt_in_private_network(files.path(), out);
    std::fclose(out);
    // exit, not _exit: the sanitizers' checks at exit run in the child too.
    std::exit(status);
  }
  ::close(pipe_fds[1]);

  // Everything the child says, for as long as the test allows it.
  std::string report;
  const auto until = Clock::now() + 25s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{pipe_fds[0], POLLIN, static_cast<short>(0)};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[512];
    auto n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    report.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  pid_t ended = 0;
  for (auto exit_by = Clock::now() + 15s; ended == 0 && Clock::now() < exit_by;) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(10ms);
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);  // still waiting for its lookup
    ::waitpid(child, &status, 0);
  }

  std::istringstream lines(report);
  std::string first, result, thread;
  std::getline(lines, first);
  std::getline(lines, result);
  std::getline(lines, thread);
  if (first == "skip") GTEST_SKIP() << "no private network namespace: " << result;
  ASSERT_FALSE(first.empty()) << "the attempt did not end within 25 s";
  const auto ms = std::stoll(first);
  EXPECT_EQ(result,
            "connecting to wss://kavro-silent.test/ws/agent: IO error: name resolution timed out");
  EXPECT_GE(ms, limit.count());
  // The resolver would have waited 30 s.
  EXPECT_LT(ms, limit.count() + 3000) << "the attempt ended only with the lookup";
  EXPECT_EQ(thread, "thread ended");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace kavro::net
