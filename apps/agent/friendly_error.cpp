#include "apps/agent/friendly_error.hpp"

#include <initializer_list>
#include <string_view>

namespace kavro::agent {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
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

}  // namespace

std::string friendly_connection_error(Error error) {
  const std::string cause = causes(error);
  std::string text = std::move(error).render();
  if (contains_any(cause, {"401", "403"}))
    return "The server doesn't allow password-only sign-in. Ask your administrator.";
  if (contains_any(cause, {"UnknownIssuer", "certificate"}))
    return "The server's identity couldn't be verified (" + text +
           "). Reinstall the Agent from the download page.";
  if (contains_any(cause, {"refused", "timed out", "dns", "No such host"}))
    return "Can't reach the server (" + text + ").";
  return text;
}

}  // namespace kavro::agent
