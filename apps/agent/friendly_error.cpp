#include "apps/agent/friendly_error.hpp"

#include <span>
#include <string_view>

namespace kavro::agent {
namespace {

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

// The causes the sentence is chosen by. The "connecting to " + URL context
// only names the server: a port such as 4013 or a host name holding "dns" says
// nothing about why the connection failed, so it is left out of the tests.
std::string causes(const Error& error) {
  const auto& chain = error.chain();
  if (chain.size() < 2 || !chain.front().starts_with("connecting to ")) return error.render();
  std::string out;
  for (auto it = chain.begin() + 1; it != chain.end(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

constexpr std::string_view password_only_words[] = {"401", "403"};
constexpr std::string_view identity_words[] = {"UnknownIssuer", "certificate"};
// An unreachable server as the causes tell it: a refused or timed-out
// connection, and every way this platform's resolver reports a name it could
// not turn into an address.
constexpr std::string_view unreachable_words[] = {
    "refused",
    "timed out",
    "dns",
    "No such host",
    "Host not found",  // also "…, try again later"
    "A non-recoverable error occurred during database lookup",
    "could not resolve to any address",  // an answer without any address
};

}  // namespace

std::string friendly_connection_error(Error error) {
  const std::string cause = causes(error);
  std::string text = std::move(error).render();
  if (contains_any(cause, password_only_words))
    return "The server doesn't allow password-only sign-in. Ask your administrator.";
  if (contains_any(cause, identity_words))
    return "The server's identity couldn't be verified (" + text +
           "). Reinstall the Agent from the download page.";
  if (contains_any(cause, unreachable_words)) return "Can't reach the server (" + text + ").";
  return text;
}

}  // namespace kavro::agent
