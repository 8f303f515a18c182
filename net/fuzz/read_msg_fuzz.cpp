// libFuzzer target: read_msg on any bytes. A refused text yields one message
// with its position; an accepted one writes back to a text that reads as the
// same record, through the text reader and through a parsed value alike.
#include "net/msg.hpp"
#include "net/msg_value.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavro::net;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto msg = read_msg(text);
  if (!msg) {
    const auto& message = msg.error().message;
    check(message.find(" at line ") != std::string::npos, "a refusal names its position");
    return 0;
  }
  const std::string written = write_msg(*msg);
  const auto again = read_msg(written);
  check(again.has_value(), "what was written reads back");
  check(*again == *msg, "read_msg(write_msg(m)) == m");
  check(write_msg(*again) == written, "writing is stable");

  const Value parsed = Value::parse(written, nullptr, false);
  check(!parsed.is_discarded(), "what was written is JSON");
  const auto from_value = msg_from_value(parsed);
  check(from_value.has_value(), "the value reader takes what was written");
  check(*from_value == *msg, "both readers agree");
  return 0;
}
