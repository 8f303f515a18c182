// kavro-update-server <folder> [port]: serves the folder's files over plain
// HTTP on 127.0.0.1 for trying the updater by hand. The release manifest is
// <folder>/latest.json at /updates/remote/agent/latest.json; without that
// file the server answers 204 (no update).
#include "tests/update_server/tools.hpp"
#include "tests/update_server/update_server.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace kavro::update_test;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <folder> [port]\n", argv[0]);
    return 2;
  }
  fs::path root = fs::absolute(argv[1]);
  auto port = static_cast<unsigned short>(argc == 3 ? std::atoi(argv[2]) : 0);
  // Blocked before the server's thread starts, so that sigwait gets them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  UpdateServer server(port);
  server.set_fallback([root](std::string_view target) -> std::optional<Reply> {
    if (target == "/updates/remote/agent/latest.json" && !fs::exists(root / "latest.json"))
      return Reply{.status = 204};
    if (target == "/updates/remote/agent/latest.json")
      return Reply{.body = read_file(root / "latest.json")};
    fs::path wanted = (root / fs::path(target).relative_path()).lexically_normal();
    // Only files inside the folder are served.
    auto rel = wanted.lexically_relative(root);
    if (rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(wanted)) return std::nullopt;
    return Reply{.body = read_file(wanted)};
  });
  std::printf("%s\n", server.url("/updates/remote/agent/latest.json").c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
