// Writing signaling records: member order, absence, escapes, numbers and the
// `data` tree, byte for byte.
#include "net/json_write.hpp"
#include "net/msg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kavro::net {
namespace {

TEST(WriteMsg, NewMsgWritesOnlyItsKind) {
  EXPECT_EQ(write_msg(new_msg("disconnected")), R"({"t":"disconnected"})");
  EXPECT_EQ(write_msg(new_msg("")), R"({"t":""})");
}

TEST(WriteMsg, AppendsToTheBuffer) {
  std::string out = "frame:";
  write_msg(new_msg("x"), out);
  EXPECT_EQ(out, R"(frame:{"t":"x"})");
}

TEST(WriteMsg, EveryMemberInDeclarationOrder) {
  Msg m = new_msg("k");
  m.reason = "re";
  m.message = "me";
  m.error = "er";
  m.data = Value::parse(R"({"z":1,"a":[true,null,"s",-2,2.5]})");
  m.ice_servers = {{{"stun:s"}, std::nullopt, std::nullopt}, {{"turn:a", "turn:b"}, "u", "c"}};
  m.peer = PeerInfo{"p", "7", "win"};
  m.unattended = true;
  m.rights = {{"view", "control"}};
  m.accept = true;
  m.session_id = "s";
  m.devices = {{{"1", "pc", true, false}, {"2", "mac", false, true}}};
  m.role = "admin";
  m.password = "pw";
  m.user = "u";
  m.code_expires = -9223372036854775807 - 1;
  m.code = "123";
  m.device_id = "d";
  m.version = "1.0";
  m.mode = "mo";
  m.os = "linux";
  m.name = "n";
  m.sig = "si";
  m.pub = "pu";
  m.nonce = "no";
  EXPECT_EQ(
      write_msg(m),
      R"({"t":"k","nonce":"no","pub":"pu","sig":"si","name":"n","os":"linux","mode":"mo",)"
      R"("version":"1.0","device_id":"d","code":"123","code_expires":-9223372036854775808,"user":"u",)"
      R"("password":"pw","role":"admin","devices":[{"id":"1","name":"pc","online":true,"busy":false},)"
      R"({"id":"2","name":"mac","online":false,"busy":true}],"session_id":"s","accept":true,)"
      R"("rights":["view","control"],"unattended":true,"peer":{"name":"p","id":"7","os":"win"},)"
      R"("ice_servers":[{"urls":["stun:s"]},{"urls":["turn:a","turn:b"],"username":"u","credential":"c"}],)"
      R"("data":{"a":[true,null,"s",-2,2.5],"z":1},"error":"er","message":"me","reason":"re"})");
}

TEST(WriteMsg, PresentEmptyIsNotAbsent) {
  Msg m = new_msg("x");
  m.nonce = "";
  m.devices.emplace();
  m.rights.emplace();
  m.ice_servers = {{{}, std::nullopt, std::nullopt}};
  m.data = Value::object();
  EXPECT_EQ(
      write_msg(m),
      R"({"t":"x","nonce":"","devices":[],"rights":[],"ice_servers":[{"urls":[]}],"data":{}})");
}

TEST(WriteMsg, NullDataIsNeverWritten) {
  Msg m = new_msg("x");
  m.data = nullptr;
  EXPECT_EQ(write_msg(m), R"({"t":"x"})");
}

TEST(WriteMsg, NestedRecordsOnTheirOwn) {
  std::string out;
  write_device_info({"a\"b", "", false, false}, out);
  EXPECT_EQ(out, R"({"id":"a\"b","name":"","online":false,"busy":false})");
  out.clear();
  write_peer_info({"p", std::nullopt, "os"}, out);
  EXPECT_EQ(out, R"({"name":"p","os":"os"})");
  out.clear();
  write_ice_server({{"stun:a"}, std::nullopt, "c"}, out);
  EXPECT_EQ(out, R"({"urls":["stun:a"],"credential":"c"})");
}

struct Escape {
  std::string text;
  std::string written;
};

std::ostream& operator<<(std::ostream& os, const Escape& e) {
  return os << e.written;
}

class WriteString : public testing::TestWithParam<Escape> {};

TEST_P(WriteString, UsesTheRecordsEscapes) {
  std::string out;
  write_string(GetParam().text, out);
  EXPECT_EQ(out, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, WriteString,
    testing::Values(Escape{"", R"("")"}, Escape{"plain", R"("plain")"}, Escape{"\"", R"("\"")"},
                    Escape{"\\", R"("\\")"}, Escape{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
                    Escape{std::string("\0", 1), R"("\u0000")"}, Escape{"\x1b", R"("\u001b")"},
                    Escape{"\x1f", R"("\u001f")"}, Escape{"\x0b", R"("\u000b")"},
                    Escape{"/", R"("/")"}, Escape{"\x7f", "\"\x7f\""}, Escape{"é€😀", "\"é€😀\""},
                    Escape{"\u2028", "\"\u2028\""}, Escape{"a\x1f\"/b", R"("a\u001f\"/b")"}));

// Strings are scanned eight bytes at a time: a byte to escape is found
// wherever it falls in or between words.
TEST(WriteString, EscapesAtEveryOffset) {
  for (const std::string special : {"\"", "\\", "\x01", "\x1f", "\xc3\xa9", " "}) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(20 - at, 'b');
      const auto read = read_msg(write_msg(new_msg(text)));
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(read->t, text);
    }
  }
}

struct Double {
  double value;
  std::string written;
};

std::ostream& operator<<(std::ostream& os, const Double& d) {
  return os << d.written;
}

class WriteDouble : public testing::TestWithParam<Double> {};

TEST_P(WriteDouble, ShortestRoundTripForm) {
  std::string out;
  write_double(GetParam().value, out);
  EXPECT_EQ(out, GetParam().written);
  if (std::isfinite(GetParam().value)) {
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), GetParam().value);
  }
}

INSTANTIATE_TEST_SUITE_P(Numbers, WriteDouble,
                         testing::Values(Double{0.0, "0.0"}, Double{-0.0, "-0.0"},
                                         Double{2.0, "2.0"}, Double{1.5, "1.5"},
                                         Double{100.0, "100.0"}, Double{0.1, "0.1"},
                                         Double{-0.25, "-0.25"}, Double{1e20, "1e20"},
                                         Double{1.5e-7, "1.5e-7"}, Double{1e16, "1e16"},
                                         Double{9999999999999998.0, "9999999999999998.0"},
                                         Double{1234567890123456.7, "1234567890123456.8"},
                                         Double{1e-5, "0.00001"}, Double{1.2345e-5, "0.000012345"},
                                         Double{9.99e-6, "9.99e-6"}, Double{123.456, "123.456"},
                                         Double{1.7976931348623157e308, "1.7976931348623157e308"},
                                         Double{5e-324, "5e-324"}, Double{-2.5e100, "-2.5e100"},
                                         Double{0.30000000000000004, "0.30000000000000004"},
                                         Double{std::numeric_limits<double>::infinity(), "null"},
                                         Double{std::numeric_limits<double>::quiet_NaN(), "null"}));

TEST(WriteValue, IntegersOfBothSorts) {
  std::string out;
  write_value(Value::parse("[0,18446744073709551615,-9223372036854775808,-1]"), out);
  EXPECT_EQ(out, "[0,18446744073709551615,-9223372036854775808,-1]");
}

TEST(WriteValue, ObjectsInByteOrderOfNames) {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({Value::object(), Value::array()});
  v["\xc3\xa9"] = "e";
  v["B"] = nullptr;
  std::string out;
  write_value(v, out);
  EXPECT_EQ(out, "{\"B\":null,\"a\":[{},[]],\"b\":1,\"\xc3\xa9\":\"e\"}");
}

TEST(WriteValue, TreesOfAnyDepth) {
  // Deeper than any stack would take recursively; a tree from a parsed
  // value has no nesting limit of ours.
  constexpr int depth = 200000;
  Value root = Value::array();
  Value* leaf = &root;
  for (int i = 1; i < depth; ++i) {
    leaf = &leaf->emplace_back(i % 2 ? Value::object() : Value::array());
    if (leaf->is_object()) leaf = &((*leaf)["k"] = Value::array());
  }
  std::string out;
  write_value(root, out);
  EXPECT_EQ(out.substr(0, 8), R"([{"k":[[)");
  EXPECT_EQ(out.back(), ']');
  EXPECT_EQ(std::count(out.begin(), out.end(), '['), std::count(out.begin(), out.end(), ']'));
}

}  // namespace
}  // namespace kavro::net
