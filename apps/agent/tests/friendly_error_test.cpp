/*
 * Tests friendly_connection_error, which turns a connection error chain into the text shown to the
 * user. In the table, HTTP 401 and 403 give the password-only sentence, while certificate and CA
 * problems give the identity sentence with the full rendered chain in brackets. Refused, timed-out
 * and host-lookup failures give the can't-reach sentence. Anything else comes back as the rendered
 * chain unchanged, and an empty Error gives an empty string.
 */
#include "apps/agent/friendly_error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kavro::agent {
namespace {

// The last message becomes the innermost cause and each earlier one wraps it as context, so {url,
// "IO error", "dns lookup failed"} renders as url + ": IO error: dns lookup failed". messages must
// not be empty.
Error chain(std::vector<std::string> messages) {
  Error error(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it)
    error = std::move(error).context(*it);
  return error;
}

TEST(FriendlyConnectionError, Table) {
  const std::string password_only =
      "The server doesn't allow password-only sign-in. Ask your administrator.";
  auto identity = [](std::string text) {
    return "The server's identity couldn't be verified (" + text +
           "). Reinstall the Agent from the download page.";
  };
  auto unreachable = [](std::string text) { return "Can't reach the server (" + text + ")."; };
  const std::string url = "connecting to wss://signal.example.com/ws/agent";

  // Each row pairs a chain, outermost message first, with the exact text expected.
  const std::pair<std::vector<std::string>, std::string> table[] = {
      {{url, "HTTP error: 403 Forbidden"}, password_only},
      {{url, "HTTP error: 401 Unauthorized"}, password_only},
      // The server's URL is not a cause: its port or host name picks no sentence.
      {{"connecting to wss://signal.example.com:4013/ws/agent", "Connection refused"},
       unreachable("connecting to wss://signal.example.com:4013/ws/agent: Connection refused")},
      {{"connecting to wss://certificate.example:4030/ws/agent", "stream truncated"},
       "connecting to wss://certificate.example:4030/ws/agent: stream truncated"},
      {{url, "invalid peer certificate: UnknownIssuer"},
       identity(url + ": invalid peer certificate: UnknownIssuer")},
      {{url, "invalid peer certificate: NotValidForName"},
       identity(url + ": invalid peer certificate: NotValidForName")},
      {{"the CA file contains no certificate"}, identity("the CA file contains no certificate")},
      {{"reading the CA certificate", "section end \"-----END CERTIFICATE-----\" missing"},
       identity("reading the CA certificate: section end \"-----END CERTIFICATE-----\" missing")},
      // Test 2 comes before test 3.
      {{url, "certificate refused"}, identity(url + ": certificate refused")},
      {{url, "Connection refused"}, unreachable(url + ": Connection refused")},
      {{url, "operation timed out"}, unreachable(url + ": operation timed out")},
      {{url, "No such host is known"}, unreachable(url + ": No such host is known")},
      {{"connecting to wss://dns-test.example/ws/agent", "stream truncated"},
       "connecting to wss://dns-test.example/ws/agent: stream truncated"},
      {{url, "IO error", "dns lookup failed"}, unreachable(url + ": IO error: dns lookup failed")},
      // The resolver's own words on this platform, and a name without addresses.
      {{url, "IO error: Host not found (non-authoritative), try again later"},
       unreachable(url + ": IO error: Host not found (non-authoritative), try again later")},
      {{url, "IO error: A non-recoverable error occurred during database lookup"},
       unreachable(url + ": IO error: A non-recoverable error occurred during database lookup")},
      {{url, "IO error: could not resolve to any address"},
       unreachable(url + ": IO error: could not resolve to any address")},
      // The tests are case-sensitive.
      {{url, "DNS failure"}, url + ": DNS failure"},
      {{url, "Certificate"}, url + ": Certificate"},
      {{"no private key in the agent key file"}, "no private key in the agent key file"},
      {{url, "stream truncated"}, url + ": stream truncated"},
  };
  // messages.back() is printed on failure to show which row failed.
  for (const auto& [messages, expected] : table)
    EXPECT_EQ(friendly_connection_error(chain(messages)), expected) << messages.back();
  EXPECT_EQ(friendly_connection_error(Error()), "");
}

}  // namespace
}  // namespace kavro::agent
