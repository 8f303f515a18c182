// Reading signaling records from JSON text: what is accepted and how it is
// written back, and the exact message (with its position) of every failure.
#include "net/msg_read.hpp"
#include "net/msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::net {
namespace {

// Checks read_msg against JSON signaling records. Each accepted text is read, written with
// write_msg, compared with the expected text and read again to the same record. Each refused text
// must give an exact message whose position points at the last byte examined. Parameterized groups
// cover record forms, how numbers inside data are rewritten, and refusals at the top level, in the
// syntax and in member types, while plain tests check list order, defaults, the kind of each data
// number, and the nested readers used directly on a JsonTextReader. nested builds depth copies of
// open, then inside, then depth copies of close.
std::string nested(std::string_view open, std::string_view close, int depth,
                   std::string_view inside = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inside;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

struct Accepted {
  std::string name;
  std::string text;
  std::string written;  // write_msg of the record read
};

std::ostream& operator<<(std::ostream& os, const Accepted& c) {
  return os << c.name;
}

class ReadAccepted : public testing::TestWithParam<Accepted> {};

// Writing back and reading again shows that write_msg output is itself accepted and keeps the
// whole record.
TEST_P(ReadAccepted, ReadsAndWritesBack) {
  const auto& c = GetParam();
  const auto msg = read_msg(c.text);
  ASSERT_TRUE(msg.has_value()) << msg.error().message;
  EXPECT_EQ(write_msg(*msg), c.written);
  // What was written reads back as the same record.
  const auto again = read_msg(write_msg(*msg));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *msg);
}

// Every member appears in the reverse of the order write_msg uses; the expected output lists them
// in declaration order, so input order does not affect what is written.
const std::string all_members_reversed =
    R"({"reason":"r","message":"m","error":"e","data":{"k":[1,2]},"ice_servers":[{"urls":["stun:s"]}],)"
    R"("peer":{"name":"p"},"unattended":true,"rights":["view"],"accept":true,"session_id":"s",)"
    R"("devices":[{"id":"1","name":"pc","online":true,"busy":false}],"role":"admin","password":"pw",)"
    R"("user":"u","code_expires":-5,"code":"123456789","device_id":"d","version":"1.0","mode":"m",)"
    R"("os":"linux","name":"n","sig":"s","pub":"k","nonce":"no","t":"x"})";
// The order write_msg uses; the positional form below follows the same order.
const std::string all_members_in_order =
    R"({"t":"x","nonce":"no","pub":"k","sig":"s","name":"n","os":"linux","mode":"m","version":"1.0",)"
    R"("device_id":"d","code":"123456789","code_expires":-5,"user":"u","password":"pw","role":"admin",)"
    R"("devices":[{"id":"1","name":"pc","online":true,"busy":false}],"session_id":"s","accept":true,)"
    R"("rights":["view"],"unattended":true,"peer":{"name":"p"},"ice_servers":[{"urls":["stun:s"]}],)"
    R"("data":{"k":[1,2]},"error":"e","message":"m","reason":"r"})";
// The array form holds all 25 members by position. Records nested inside it are positional too,
// such as a device as [id,name,online,busy] and the ice server list as [[["stun:s"]]], while data,
// which takes any value, is still an object here.
const std::string all_members_positional =
    R"(["x","no","k","s","n","linux","m","1.0","d","123456789",-5,"u","pw","admin",)"
    R"([["1","pc",true,false]],"s",true,["view"],true,["p"],[[["stun:s"]]],{"k":[1,2]},"e","m","r"])";

// `data` holding `depth` nested arrays: with the record's object, depth + 1 levels.
std::string data_nest(int depth) {
  // 126 nested arrays plus the record's object make 127 levels, the deepest data accepted; 127
  // arrays make 128 levels and fail.
  return R"({"t":"x","data":)" + nested("[", "]", depth) + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Records, ReadAccepted,
    testing::Values(
        Accepted{"kind_only", R"({"t":"x"})", R"({"t":"x"})"},
        Accepted{"empty_kind", R"({"t":""})", R"({"t":""})"},
        Accepted{"accept_false_left_out", R"({"t":"x","accept":false})", R"({"t":"x"})"},
        Accepted{"accept_true_kept", R"({"t":"x","accept":true})", R"({"t":"x","accept":true})"},
        Accepted{"null_is_absent", R"({"t":"x","nonce":null})", R"({"t":"x"})"},
        Accepted{"nulls_everywhere",
                 R"({"t":"x","session_id":null,"peer":null,"devices":null,"rights":null,)"
                 R"("ice_servers":null,"code_expires":null,"data":null})",
                 R"({"t":"x"})"},
        Accepted{"declaration_order", all_members_reversed, all_members_in_order},
        Accepted{"positional_all_members", all_members_positional, all_members_in_order},
        Accepted{"positional_kind_only", R"(["x"])", R"({"t":"x"})"},
        Accepted{"positional_ends_early", R"(["x",null,"k"])", R"({"t":"x","pub":"k"})"},
        Accepted{"unknown_members_dropped",
                 R"({"T":"y","t":"x","extra":{"a":[1,2.5e3,"s",true,null,{}]},"more":-0.0})",
                 R"({"t":"x"})"},
        Accepted{"deep_unknown_member", R"({"t":"x","deep":)" + nested("[", "]", 100000) + "}",
                 R"({"t":"x"})"},
        Accepted{"deep_unknown_objects",
                 R"({"t":"x","deep":)" + nested(R"({"a":)", "}", 5000, "1") + "}", R"({"t":"x"})"},
        Accepted{"empty_list_kept", R"({"t":"x","devices":[]})", R"({"t":"x","devices":[]})"},
        Accepted{"empty_text_kept", R"({"t":"x","role":""})", R"({"t":"x","role":""})"},
        Accepted{"code_expires_max", R"({"t":"x","code_expires":9223372036854775807})",
                 R"({"t":"x","code_expires":9223372036854775807})"},
        Accepted{"code_expires_min", R"({"t":"x","code_expires":-9223372036854775808})",
                 R"({"t":"x","code_expires":-9223372036854775808})"},
        Accepted{"urls_empty", R"({"t":"x","ice_servers":[{"urls":[]}]})",
                 R"({"t":"x","ice_servers":[{"urls":[]}]})"},
        Accepted{
            "ice_server_full",
            R"({"t":"x","ice_servers":[{"credential":"c","urls":["turn:a","turn:b"],"username":"u"}]})",
            R"({"t":"x","ice_servers":[{"urls":["turn:a","turn:b"],"username":"u","credential":"c"}]})"},
        Accepted{"ice_server_positional", R"({"t":"x","ice_servers":[[["stun:a"],null,"c"]]})",
                 R"({"t":"x","ice_servers":[{"urls":["stun:a"],"credential":"c"}]})"},
        Accepted{"peer_positional", R"({"t":"x","peer":["p"]})",
                 R"({"t":"x","peer":{"name":"p"}})"},
        Accepted{"peer_full", R"({"t":"x","peer":{"os":"win","id":"7","name":"p","x":1}})",
                 R"({"t":"x","peer":{"name":"p","id":"7","os":"win"}})"},
        Accepted{
            "device_unknown_member",
            R"({"t":"x","devices":[{"busy":true,"id":"a","online":false,"name":"b","ip":"1"}]})",
            R"({"t":"x","devices":[{"id":"a","name":"b","online":false,"busy":true}]})"},
        Accepted{"whitespace_around", " \t\r\n{ \"t\" :\n\"x\" ,\"accept\"\t:\rtrue }\n\n  ",
                 R"({"t":"x","accept":true})"},
        Accepted{"data_sorted", R"({"t":"x","data":{"b":1,"a":2}})",
                 R"({"t":"x","data":{"a":2,"b":1}})"},
        Accepted{"data_last_name_wins", R"({"t":"x","data":{"a":1,"a":2}})",
                 R"({"t":"x","data":{"a":2}})"},
        Accepted{"data_byte_order", R"({"t":"x","data":{"é":1,"z":2,"Z":3,"":4}})",
                 R"({"t":"x","data":{"":4,"Z":3,"z":2,"é":1}})"},
        Accepted{"data_nulls_inside", R"({"t":"x","data":[null,{"a":null}]})",
                 R"({"t":"x","data":[null,{"a":null}]})"},
        Accepted{"data_scalar_top", R"({"t":"x","data":"sdp"})", R"({"t":"x","data":"sdp"})"},
        Accepted{"data_127_levels", data_nest(126),
                 R"({"t":"x","data":)" + nested("[", "]", 126) + "}"},
        Accepted{"escapes_read",
                 R"({"t":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\uD83D\uDE00\u001f\u0000"})",
                 "{\"t\":\"\\\"\\\\/\\b\\f\\n\\r\\tAé€😀\\u001f\\u0000\"}"},
        Accepted{"escaped_member_name", R"({"\u0074":"x","n\u0061me":"a"})",
                 R"({"t":"x","name":"a"})"},
        Accepted{"utf8_kept", "{\"t\":\"héllo ✓ 😀\"}", "{\"t\":\"héllo ✓ 😀\"}"}),
    [](const auto& info) { return info.param.name; });

struct DataNumber {
  std::string text;     // as the server writes it in `data`
  std::string written;  // as it reaches the page
};

std::ostream& operator<<(std::ostream& os, const DataNumber& c) {
  return os << c.text;
}

class DataNumbers : public testing::TestWithParam<DataNumber> {};

// Each number sits inside a data array so it is read as a free value, not as a typed member.
TEST_P(DataNumbers, AreRewritten) {
  const auto msg = read_msg(R"({"t":"x","data":[)" + GetParam().text + "]}");
  ASSERT_TRUE(msg.has_value()) << msg.error().message;
  EXPECT_EQ(write_msg(*msg), R"({"t":"x","data":[)" + GetParam().written + "]}");
}

// Integers stay integers, signed down to -2^63 and unsigned up to 2^64-1, and one step beyond
// either becomes a float. Floats keep a point or an exponent, so 1e2 is written 100.0 and -0
// becomes -0.0. They switch to exponent form from 1e16 up and below 0.00001, as 0.000001 becoming
// 1e-6 shows. Underflow gives a signed zero rather than an error, and a zero mantissa with a huge
// exponent is just 0.0.
INSTANTIATE_TEST_SUITE_P(
    Records, DataNumbers,
    testing::Values(
        DataNumber{"0", "0"}, DataNumber{"-0", "-0.0"}, DataNumber{"-0.0", "-0.0"},
        DataNumber{"1.50", "1.5"}, DataNumber{"1e2", "100.0"}, DataNumber{"1E2", "100.0"},
        DataNumber{"2.0", "2.0"}, DataNumber{"1e20", "1e20"}, DataNumber{"1.5e-7", "1.5e-7"},
        DataNumber{"0.1", "0.1"}, DataNumber{"0.00001", "0.00001"}, DataNumber{"0.000001", "1e-6"},
        DataNumber{"1e16", "1e16"}, DataNumber{"9999999999999998.0", "9999999999999998.0"},
        DataNumber{"123.456e1", "1234.56"}, DataNumber{"-2.5e+3", "-2500.0"},
        DataNumber{"18446744073709551615", "18446744073709551615"},
        DataNumber{"18446744073709551616", "1.8446744073709552e19"},
        DataNumber{"-9223372036854775808", "-9223372036854775808"},
        DataNumber{"-9223372036854775809", "-9.223372036854776e18"},
        DataNumber{"1.7976931348623157e308", "1.7976931348623157e308"},
        DataNumber{"5e-324", "5e-324"}, DataNumber{"1e-400", "0.0"}, DataNumber{"-1e-400", "-0.0"},
        DataNumber{"0e999999999999", "0.0"}, DataNumber{"0.1e-99999999999999999999", "0.0"}));

struct Refused {
  std::string name;
  std::string text;
  std::string message;  // with its position
};

std::ostream& operator<<(std::ostream& os, const Refused& c) {
  return os << c.name;
}

class ReadRefused : public testing::TestWithParam<Refused> {};

// The streamed text is evaluated only when the assertion fails, that is when a record was read, so
// dereferencing msg is valid there.
TEST_P(ReadRefused, WithTheMessageAndPosition) {
  const auto msg = read_msg(GetParam().text);
  ASSERT_FALSE(msg.has_value()) << write_msg(*msg);
  EXPECT_EQ(msg.error().message, GetParam().message);
}

// Exactly 25 elements, with the closing bracket left off so cases can append to it. The 17th and
// 19th are false because null is refused where a boolean is read. The text is 126 bytes long, so
// an appended comma lands at column 127 and the next byte at 128.
const std::string positional_25 =
    R"(["x",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
    R"(false,null,false,null,null,null,null,null,null)";

INSTANTIATE_TEST_SUITE_P(
    TopLevel, ReadRefused,
    testing::Values(
        Refused{"empty", "", "EOF while parsing a value at line 1 column 0"},
        Refused{"blank", " \n ", "EOF while parsing a value at line 2 column 1"},
        Refused{"string", R"("x")",
                R"(invalid type: string "x", expected struct Msg at line 1 column 3)"},
        Refused{"integer", "5",
                "invalid type: integer `5`, expected struct Msg at line 1 column 1"},
        Refused{"negative", "-12",
                "invalid type: integer `-12`, expected struct Msg at line 1 column 3"},
        Refused{"float", "1.0",
                "invalid type: floating point `1.0`, expected struct Msg at line 1 column 3"},
        Refused{"true", "true",
                "invalid type: boolean `true`, expected struct Msg at line 1 column 4"},
        Refused{"false", "false",
                "invalid type: boolean `false`, expected struct Msg at line 1 column 5"},
        Refused{"null", "null", "invalid type: null, expected struct Msg at line 1 column 4"},
        Refused{"no_value", "x", "expected value at line 1 column 1"},
        Refused{"byte_order_mark", "\xEF\xBB\xBF{\"t\":\"x\"}",
                "expected value at line 1 column 1"},
        Refused{"trailing_characters", R"({"t":"x"}x)", "trailing characters at line 1 column 10"},
        Refused{"trailing_after_lines", "{\"t\":\"x\"}\n \n  x",
                "trailing characters at line 3 column 3"},
        Refused{"second_record", R"({"t":"x"}{"t":"y"})",
                "trailing characters at line 1 column 10"},
        Refused{"missing_kind", "{}", "missing field `t` at line 1 column 2"},
        Refused{"kind_is_case_sensitive", R"({"T":"x"})", "missing field `t` at line 1 column 9"},
        Refused{"missing_kind_after_blanks", "{ \"a\":1 }  ",
                "missing field `t` at line 1 column 9"},
        Refused{"duplicate_kind", R"({"t":"x","t":"y"})",
                "duplicate field `t` at line 1 column 12"},
        Refused{"duplicate_after_null", R"({"nonce":null,"t":"x","nonce":"a"})",
                "duplicate field `nonce` at line 1 column 29"},
        Refused{"duplicate_before_bad_colon", R"({"t":"x","t" 1})",
                "duplicate field `t` at line 1 column 13"},
        Refused{"positional_empty", "[]",
                "invalid length 0, expected struct Msg with 25 elements at line 1 column 2"},
        Refused{"positional_26", positional_25 + ",null]",
                "trailing characters at line 1 column 128"},
        Refused{"positional_trailing_comma", positional_25 + ",]",
                "trailing comma at line 1 column 128"},
        Refused{"positional_unclosed", positional_25,
                "EOF while parsing a list at line 1 column 126"},
        Refused{"positional_bad_accept",
                R"(["x",null,null,null,null,null,null,null,null,null,)"
                R"(null,null,null,null,null,null,null])",
                "invalid type: null, expected a boolean at line 1 column 84"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Syntax, ReadRefused,
    testing::Values(
        Refused{"eof_in_object", R"({"t":"x")", "EOF while parsing an object at line 1 column 8"},
        Refused{"eof_after_comma", R"({"t":"x",)", "EOF while parsing a value at line 1 column 9"},
        Refused{"eof_after_colon", R"({"t":)", "EOF while parsing a value at line 1 column 5"},
        Refused{"eof_before_colon", R"({"t")", "EOF while parsing an object at line 1 column 4"},
        Refused{"eof_in_string", R"({"t":"abc)", "EOF while parsing a string at line 1 column 9"},
        Refused{"eof_in_list", R"(["x",)", "EOF while parsing a value at line 1 column 5"},
        Refused{"eof_in_open_list", "[", "EOF while parsing a list at line 1 column 1"},
        Refused{"eof_in_literal", R"({"t":"x","accept":tr)",
                "EOF while parsing a value at line 1 column 20"},
        Refused{"missing_colon", R"({"t" "x"})", "expected `:` at line 1 column 6"},
        Refused{"missing_comma", R"({"t":"x" "a":1})", "expected `,` or `}` at line 1 column 10"},
        Refused{"missing_list_comma", R"(["x" 1])", "expected `,` or `]` at line 1 column 6"},
        Refused{"bad_ident", R"({"t":"x","accept":trux})", "expected ident at line 1 column 22"},
        Refused{"bad_null", R"({"t":"x","nonce":nul})", "expected ident at line 1 column 21"},
        Refused{"key_not_string", R"({t:"x"})", "key must be a string at line 1 column 2"},
        Refused{"trailing_comma_object", R"({"t":"x",})", "trailing comma at line 1 column 10"},
        Refused{"trailing_comma_list", R"(["x",])", "trailing comma at line 1 column 6"},
        Refused{"trailing_comma_in_data", R"({"t":"x","data":[1,]})",
                "trailing comma at line 1 column 20"},
        Refused{"trailing_comma_in_unknown", R"({"t":"x","u":{"a":1,}})",
                "trailing comma at line 1 column 21"},
        Refused{"unknown_missing_colon", R"({"t":"x","u":{"a" 1}})",
                "expected `:` at line 1 column 19"},
        Refused{"unknown_missing_comma", R"({"t":"x","u":[1 2]})",
                "expected `,` or `]` at line 1 column 17"},
        Refused{"unknown_bad_ident", R"({"t":"x","u":nulL})", "expected ident at line 1 column 17"},
        Refused{"unknown_unclosed", R"({"t":"x","u":[[1])",
                "EOF while parsing a list at line 1 column 17"},
        Refused{"unknown_bad_key", R"({"t":"x","u":{1:2}})",
                "key must be a string at line 1 column 15"},
        Refused{"unknown_no_value", R"({"t":"x","u":})", "expected value at line 1 column 14"},
        Refused{"leading_zero", R"({"t":"x","code_expires":01})",
                "invalid number at line 1 column 26"},
        Refused{"lone_minus", R"({"t":"x","code_expires":-})",
                "invalid number at line 1 column 26"},
        Refused{"point_without_digits", R"({"t":"x","data":1.})",
                "invalid number at line 1 column 19"},
        Refused{"exponent_without_digits", R"({"t":"x","data":1e+})",
                "invalid number at line 1 column 20"},
        Refused{"plus_sign", R"({"t":"x","data":+1})", "expected value at line 1 column 17"},
        Refused{"leading_point", R"({"t":"x","data":.5})", "expected value at line 1 column 17"},
        Refused{"unknown_leading_zero", R"({"t":"x","u":00})",
                "invalid number at line 1 column 15"},
        Refused{"out_of_range", R"({"t":"x","data":1e400})",
                "number out of range at line 1 column 21"},
        Refused{"out_of_range_digits", R"({"t":"x","data":-)" + std::string(400, '9') + "}",
                "number out of range at line 1 column 417"},
        Refused{
            "control_character", "{\"t\":\"a\x01\"}",
            R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 8)"},
        Refused{
            "raw_line_feed", "{\"t\":\"a\nb\"}",
            R"(control character (\u0000-\u001F) found while parsing a string at line 2 column 0)"},
        Refused{"invalid_escape", R"({"t":"\x"})", "invalid escape at line 1 column 8"},
        Refused{"invalid_hex", R"({"t":"\u12G4"})", "invalid escape at line 1 column 11"},
        Refused{"short_hex", R"({"t":"\u12)", "EOF while parsing a string at line 1 column 10"},
        Refused{"lone_trailing_surrogate", R"({"t":"\uDC00"})",
                "lone leading surrogate in hex escape at line 1 column 12"},
        Refused{"leading_then_no_escape", R"({"t":"\uD800x"})",
                "unexpected end of hex escape at line 1 column 13"},
        Refused{"leading_then_other_escape", R"({"t":"\uD800\n"})",
                "unexpected end of hex escape at line 1 column 14"},
        Refused{"leading_then_not_trailing", R"({"t":"\uD800\u0041"})",
                "lone leading surrogate in hex escape at line 1 column 18"},
        Refused{"invalid_utf8", "{\"t\":\"\xFF\"}",
                "invalid unicode code point at line 1 column 7"},
        Refused{"encoded_surrogate", "{\"t\":\"\xED\xA0\x80\"}",
                "invalid unicode code point at line 1 column 7"},
        Refused{"truncated_utf8", "{\"t\":\"\xC3", "invalid unicode code point at line 1 column 7"},
        Refused{"data_128_levels", data_nest(127), "recursion limit exceeded at line 1 column 143"},
        Refused{"data_objects_128_levels",
                R"({"t":"x","data":)" + nested(R"({"a":)", "}", 127, "1") + "}",
                "recursion limit exceeded at line 1 column 647"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Members, ReadRefused,
    testing::Values(
        Refused{"kind_number", R"({"t":1})",
                "invalid type: integer `1`, expected a string at line 1 column 6"},
        Refused{"kind_null", R"({"t":null})",
                "invalid type: null, expected a string at line 1 column 9"},
        Refused{"kind_map", R"({"t":{}})",
                "invalid type: map, expected a string at line 1 column 5"},
        Refused{"kind_sequence_after_blank", R"({"t": []})",
                "invalid type: sequence, expected a string at line 1 column 6"},
        Refused{"text_boolean", R"({"t":"x","user":true})",
                "invalid type: boolean `true`, expected a string at line 1 column 20"},
        Refused{"accept_null", R"({"t":"x","accept":null})",
                "invalid type: null, expected a boolean at line 1 column 22"},
        Refused{"accept_number", R"({"t":"x","accept":1})",
                "invalid type: integer `1`, expected a boolean at line 1 column 19"},
        Refused{"unattended_string", R"({"t":"x","unattended":"yes"})",
                R"(invalid type: string "yes", expected a boolean at line 1 column 27)"},
        Refused{"code_expires_too_large", R"({"t":"x","code_expires":9223372036854775808})",
                "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 43"},
        Refused{"code_expires_u64_max", R"({"t":"x","code_expires":18446744073709551615})",
                "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 44"},
        Refused{"code_expires_beyond_u64", R"({"t":"x","code_expires":18446744073709551616})",
                "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 "
                "column 44"},
        Refused{"code_expires_too_small", R"({"t":"x","code_expires":-9223372036854775809})",
                "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 "
                "column 44"},
        Refused{"code_expires_fraction", R"({"t":"x","code_expires":1.0})",
                "invalid type: floating point `1.0`, expected i64 at line 1 column 27"},
        Refused{"code_expires_exponent", R"({"t":"x","code_expires":1e3})",
                "invalid type: floating point `1000.0`, expected i64 at line 1 column 27"},
        Refused{"code_expires_minus_zero", R"({"t":"x","code_expires":-0})",
                "invalid type: floating point `-0.0`, expected i64 at line 1 column 26"},
        Refused{"code_expires_string", R"({"t":"x","code_expires":"5"})",
                R"(invalid type: string "5", expected i64 at line 1 column 27)"},
        Refused{"code_expires_boolean", R"({"t":"x","code_expires":false})",
                "invalid type: boolean `false`, expected i64 at line 1 column 29"},
        Refused{"rights_string", R"({"t":"x","rights":"a"})",
                R"(invalid type: string "a", expected a sequence at line 1 column 21)"},
        Refused{"rights_number_element", R"({"t":"x","rights":[1]})",
                "invalid type: integer `1`, expected a string at line 1 column 20"},
        Refused{"rights_null_element", R"({"t":"x","rights":["a",null]})",
                "invalid type: null, expected a string at line 1 column 27"},
        Refused{"devices_object", R"({"t":"x","devices":{}})",
                "invalid type: map, expected a sequence at line 1 column 19"},
        Refused{"devices_null_element", R"({"t":"x","devices":[null]})",
                "invalid type: null, expected struct DeviceInfo at line 1 column 24"},
        Refused{"device_missing_busy",
                R"({"t":"x","devices":[{"id":"a","name":"b","online":true}]})",
                "missing field `busy` at line 1 column 55"},
        Refused{"device_missing_name_and_busy", R"({"t":"x","devices":[{"id":"a","online":true}]})",
                "missing field `name` at line 1 column 44"},
        Refused{"device_missing_all", R"({"t":"x","devices":[{}]})",
                "missing field `id` at line 1 column 22"},
        Refused{"device_duplicate", R"({"t":"x","devices":[{"id":"a","id":"b"}]})",
                "duplicate field `id` at line 1 column 34"},
        Refused{"device_positional_short", R"({"t":"x","devices":[["a","b",true]]})",
                "invalid length 3, expected struct DeviceInfo with 4 elements at line 1 column 34"},
        Refused{"device_positional_empty", R"({"t":"x","devices":[[]]})",
                "invalid length 0, expected struct DeviceInfo with 4 elements at line 1 column 22"},
        Refused{"device_positional_long", R"({"t":"x","devices":[["a","b",true,false,1]]})",
                "trailing characters at line 1 column 41"},
        Refused{"device_online_string", R"({"t":"x","devices":[["a","b","true",false]]})",
                R"(invalid type: string "true", expected a boolean at line 1 column 35)"},
        Refused{"devices_trailing_comma",
                R"({"t":"x","devices":[{"id":"a","name":"b","online":true,"busy":false},]})",
                "trailing comma at line 1 column 70"},
        Refused{"peer_string", R"({"t":"x","peer":"p"})",
                R"(invalid type: string "p", expected struct PeerInfo at line 1 column 19)"},
        Refused{"peer_empty_array", R"({"t":"x","peer":[]})",
                "invalid length 0, expected struct PeerInfo with 3 elements at line 1 column 18"},
        Refused{"peer_four_elements", R"({"t":"x","peer":["p",null,null,null]})",
                "trailing characters at line 1 column 32"},
        Refused{"peer_without_name", R"({"t":"x","peer":{"id":"1"}})",
                "missing field `name` at line 1 column 26"},
        Refused{"peer_name_null", R"({"t":"x","peer":{"name":null}})",
                "invalid type: null, expected a string at line 1 column 28"},
        Refused{"urls_string", R"({"t":"x","ice_servers":[{"urls":"stun:a"}]})",
                R"(invalid type: string "stun:a", expected a sequence at line 1 column 40)"},
        Refused{"urls_null", R"({"t":"x","ice_servers":[{"urls":null}]})",
                "invalid type: null, expected a sequence at line 1 column 36"},
        Refused{"urls_missing", R"({"t":"x","ice_servers":[{"username":"u"}]})",
                "missing field `urls` at line 1 column 40"},
        Refused{"ice_server_number", R"({"t":"x","ice_servers":[1]})",
                "invalid type: integer `1`, expected struct IceServer at line 1 column 25"},
        Refused{"ice_server_positional_empty", R"({"t":"x","ice_servers":[[]]})",
                "invalid length 0, expected struct IceServer with 3 elements at line 1 column 26"},
        Refused{"first_bad_member_in_text_order", R"({"t":"x","user":1,"code":2})",
                "invalid type: integer `1`, expected a string at line 1 column 17"},
        Refused{"bad_member_before_missing_kind", R"({"user":1})",
                "invalid type: integer `1`, expected a string at line 1 column 9"},
        Refused{"rendered_string",
                "{\"t\":\"x\",\"accept\":\"\\\"\\\\\\t\\r\\n\\u0000\\u001b\\u007f\\u00ad\u00e9'\"}",
                "invalid type: string \"\\\"\\\\\\t\\r\\n\\0\\u{1b}\\u{7f}\\u{ad}\u00e9'\", "
                "expected a boolean"
                " at line 1 column 57"},
        Refused{"multi_line_position", "{\n  \"t\": 1\n}",
                "invalid type: integer `1`, expected a string at line 2 column 8"}),
    [](const auto& info) { return info.param.name; });

// Rights keep their order and repeats, and a device list may mix the positional and object forms.
TEST(ReadMsg, ListsKeepTheirOrder) {
  const auto msg =
      read_msg(R"({"t":"login_ok","rights":["b","a","b"],"devices":[["2","two",false,true],)"
               R"({"id":"1","name":"one","online":true,"busy":false}]})");
  ASSERT_TRUE(msg.has_value()) << msg.error().message;
  EXPECT_EQ(msg->rights, (std::vector<std::string>{"b", "a", "b"}));
  // devices is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(msg->devices);
  EXPECT_EQ(*msg->devices,
            (std::vector<DeviceInfo>{{"2", "two", false, true}, {"1", "one", true, false}}));
}

// new_msg("x") equals the record read from the kind alone; its booleans read false and data is
// absent.
TEST(ReadMsg, KindOnlyLeavesEverythingElseAbsent) {
  const auto msg = read_msg(R"({"t":"x"})");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, new_msg("x"));
  EXPECT_FALSE(msg->accept);
  EXPECT_FALSE(msg->unattended);
  EXPECT_FALSE(msg->data);
}

// Each data number keeps the kind its text implies: 1 unsigned, -1 signed, 1.0 float, -0 a float
// with its sign bit set, and 2^64-1 still unsigned.
TEST(ReadMsg, DataNumbersKeepTheirSort) {
  const auto msg = read_msg(R"({"t":"x","data":[1,-1,1.0,-0,18446744073709551615]})");
  ASSERT_TRUE(msg.has_value()) << msg.error().message;
  const auto& a = *msg->data;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(std::signbit(a[3].get<double>()));
  EXPECT_EQ(a[4].get<std::uint64_t>(), 18446744073709551615u);
}

// The nested readers on their own, as another text's reader would use them.
TEST(NestedReaders, ReadAtTheCursor) {
  // read_device_info reads only the one value at the cursor, past leading blanks, so finish is
  // left to consume the trailing blank and find nothing else.
  JsonTextReader in(R"( ["id","pc",true,false] )");
  const auto device = read_device_info(in);
  ASSERT_TRUE(device.has_value()) << device.error().message;
  EXPECT_EQ(*device, (DeviceInfo{"id", "pc", true, false}));
  EXPECT_TRUE(in.finish());

  // An optional member given null reads as nullopt.
  JsonTextReader peer_in(R"({"name":"p","os":null})");
  const auto peer = read_peer_info(peer_in);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(*peer, (PeerInfo{"p", std::nullopt, std::nullopt}));

  // The nested readers check duplicates too, at the repeated key's closing quote, column 20.
  JsonTextReader bad(R"({"urls":["a"],"urls":[]})");
  const auto server = read_ice_server(bad);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().message, "duplicate field `urls` at line 1 column 20");
}

TEST(NestedReaders, ListsReadFromInsideTheArray) {
  // enter consumes the opening bracket, and read_ice_server_list then reads elements in either
  // form through the closing bracket, which is why finish succeeds after it.
  JsonTextReader in(R"([{"urls":["stun:a"]},[["turn:b"],"u","c"]])");
  ASSERT_EQ(in.peek(), '[');
  ASSERT_TRUE(in.enter());
  const auto servers = read_ice_server_list(in);
  ASSERT_TRUE(servers.has_value()) << servers.error().message;
  ASSERT_EQ(servers->size(), 2u);
  // The second element is positional, giving urls, username and credential in that order.
  EXPECT_EQ((*servers)[1], (IceServer{{"turn:b"}, "u", "c"}));
  EXPECT_TRUE(in.finish());

  // A null element is refused at column 26, the last byte of null, after the first device was
  // read.
  JsonTextReader devices_in(R"([["a","b",true,false],null])");
  ASSERT_TRUE(devices_in.enter());
  const auto devices = read_device_info_list(devices_in);
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().message,
            "invalid type: null, expected struct DeviceInfo at line 1 column 26");
}

}  // namespace
}  // namespace kavro::net
