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

}  // namespace

std::string friendly_connection_error(Error error) {
  std::string text = std::move(error).render();
  if (contains_any(text, {"401", "403"}))
    return "The server doesn't allow password-only sign-in. Ask your administrator.";
  if (contains_any(text, {"UnknownIssuer", "certificate"}))
    return "The server's identity couldn't be verified (" + text +
           "). Reinstall the Agent from the download page.";
  if (contains_any(text, {"refused", "timed out", "dns", "No such host"}))
    return "Can't reach the server (" + text + ").";
  return text;
}

}  // namespace kavro::agent
