// kavro-update-server: serves a folder's files over plain HTTP on 127.0.0.1
// for trying the updater by hand (options in `usage_text`, printed by --help).
// It prints the release manifest's URL once listening, and ends as the signal
// that stops it would (a shell sees 130 after Ctrl+C, 143 after SIGTERM).
#include "tests/support/usage.hpp"
#include "tests/update_server/tools.hpp"
#include "tests/update_server/update_server.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace kavro::update_test;

constexpr std::string_view usage_text = R"(usage: kavro-update-server FOLDER [PORT]
  FOLDER   the folder whose files are served; FOLDER/latest.json is the release
           manifest, at /updates/remote/agent/latest.json (without it the
           server answers 204, no update)
  PORT     listen on 127.0.0.1:PORT; 0 (the default) picks a free port
  --help   print this text and end
It prints the manifest's URL once listening, and ends at Ctrl+C or SIGTERM.
)";

constexpr kavro::test::Usage usage{"kavro-update-server", usage_text};

struct Arguments {
  fs::path root;
  unsigned short port = 0;
};

Arguments parse(int argc, char** argv) {
  const auto words = usage.words(argc, argv, {"FOLDER", "PORT"}, 1);
  Arguments arguments{.root = fs::absolute(words[0])};
  std::error_code ec;
  if (!fs::is_directory(arguments.root, ec))
    usage.refuse(fs::exists(arguments.root, ec) ? words[0] + " is not a folder"
                                                : "no folder " + words[0]);
  if (words.size() == 2)
    arguments.port = static_cast<unsigned short>(usage.number("PORT", words[1], 0, 65535));
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = parse(argc, argv);
  const fs::path root = arguments.root;
  const unsigned short port = arguments.port;
  // Blocked before the server's thread starts, so that sigwait gets them.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  try {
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
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavro-update-server: cannot serve on 127.0.0.1:%u: %s\n", port, e.what());
    return 1;
  }
  // The server has stopped; the signal, no longer blocked, now ends the
  // process as it would have.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return 128 + sig;
}
