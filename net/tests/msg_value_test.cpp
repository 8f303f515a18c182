// Reading signaling records from parsed values (the page's `send`): the kind
// rule, both forms, member order of the tree, messages without a position.
#include "net/msg_value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavro::net {
namespace {

// The page's argument as the shell parses it.
Value parsed(std::string_view text) {
  return Value::parse(text);
}

struct Accepted {
  std::string name;
  std::string value;
  std::string written;
};

std::ostream& operator<<(std::ostream& os, const Accepted& c) {
  return os << c.name;
}

class FromValueAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(FromValueAccepted, ReadsAndWrites) {
  const auto msg = msg_from_value(parsed(GetParam().value));
  ASSERT_TRUE(msg.has_value()) << msg.error().message;
  EXPECT_EQ(write_msg(*msg), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Records, FromValueAccepted,
    testing::Values(
        Accepted{"kind_only", R"({"t":"x"})", R"({"t":"x"})"},
        Accepted{"nulls_are_absent",
                 R"({"t":"x","session_id":null,"peer":null,"devices":null,"rights":null,)"
                 R"("ice_servers":null,"code_expires":null,"data":null})",
                 R"({"t":"x"})"},
        Accepted{"accept_false", R"({"t":"x","accept":false})", R"({"t":"x"})"},
        Accepted{"unknown_members_dropped", R"({"t":"x","zzz":[1,{"a":2}],"A":{"b":[]}})",
                 R"({"t":"x"})"},
        Accepted{"code_expires_bounds", R"({"t":"x","code_expires":9223372036854775807})",
                 R"({"t":"x","code_expires":9223372036854775807})"},
        Accepted{"code_expires_min", R"({"t":"x","code_expires":-9223372036854775808})",
                 R"({"t":"x","code_expires":-9223372036854775808})"},
        Accepted{"peer_positional", R"({"t":"x","peer":["p"]})",
                 R"({"t":"x","peer":{"name":"p"}})"},
        Accepted{"device_positional", R"({"t":"x","devices":[["a","b",true,false]]})",
                 R"({"t":"x","devices":[{"id":"a","name":"b","online":true,"busy":false}]})"},
        Accepted{"ice_servers",
                 R"({"t":"x","ice_servers":[{"urls":["turn:a"],"credential":"c"},[[]]]})",
                 R"({"t":"x","ice_servers":[{"urls":["turn:a"],"credential":"c"},{"urls":[]}]})"},
        Accepted{"data_copied_whole",
                 R"({"t":"signal","data":{"sdp":"v=0\r\n","n":[null,1.5,-2,{}]}})",
                 R"({"t":"signal","data":{"n":[null,1.5,-2,{}],"sdp":"v=0\r\n"}})"},
        Accepted{"positional_kind_only", R"(["x"])", R"({"t":"x"})"},
        Accepted{
            "positional_25",
            R"(["x",null,null,null,null,null,null,null,null,"c",5,null,null,null,[],null,)"
            R"(true,["r"],false,null,null,{"a":1},null,null,"why"])",
            R"({"t":"x","code":"c","code_expires":5,"devices":[],"accept":true,"rights":["r"],)"
            R"("data":{"a":1},"reason":"why"})"}),
    [](const auto& info) { return info.param.name; });

struct Refused {
  std::string name;
  std::string value;
  std::string message;  // never with a position
};

std::ostream& operator<<(std::ostream& os, const Refused& c) {
  return os << c.name;
}

class FromValueRefused : public testing::TestWithParam<Refused> {};

TEST_P(FromValueRefused, WithTheMessage) {
  const auto msg = msg_from_value(parsed(GetParam().value));
  ASSERT_FALSE(msg.has_value()) << write_msg(*msg);
  EXPECT_EQ(msg.error().message, GetParam().message);
}

const std::string positional_26 =
    R"(["x",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
    R"(false,null,false,null,null,null,null,null,null,"extra"])";

INSTANTIATE_TEST_SUITE_P(
    Records, FromValueRefused,
    testing::Values(
        Refused{"empty_object", "{}", "missing field `t`"},
        Refused{"kind_case_sensitive", R"({"T":"x"})", "missing field `t`"},
        Refused{"kind_null", R"({"t":null})", "invalid type: null, expected a string"},
        Refused{"kind_number", R"({"t":5})", "invalid type: integer `5`, expected a string"},
        Refused{"kind_negative", R"({"t":-5})", "invalid type: integer `-5`, expected a string"},
        Refused{"kind_map", R"({"t":{}})", "invalid type: map, expected a string"},
        Refused{"accept_null", R"({"t":"x","accept":null})",
                "invalid type: null, expected a boolean"},
        Refused{"code_expires_too_large", R"({"t":"x","code_expires":9223372036854775808})",
                "invalid value: integer `9223372036854775808`, expected i64"},
        Refused{"code_expires_float", R"({"t":"x","code_expires":1.5})",
                "invalid type: floating point `1.5`, expected i64"},
        Refused{"code_expires_whole_float", R"({"t":"x","code_expires":1.0})",
                "invalid type: floating point `1.0`, expected i64"},
        Refused{"code_expires_true", R"({"t":"x","code_expires":true})",
                "invalid type: boolean `true`, expected i64"},
        Refused{"code_expires_string", R"({"t":"x","code_expires":"5"})",
                R"(invalid type: string "5", expected i64)"},
        Refused{"name_order_decides", R"({"user":1,"t":"x","code":2})",
                "invalid type: integer `2`, expected a string"},
        Refused{"bad_member_before_missing_kind", R"({"user":1})",
                "invalid type: integer `1`, expected a string"},
        Refused{"peer_string", R"({"t":"x","peer":"p"})",
                R"(invalid type: string "p", expected struct PeerInfo)"},
        Refused{"peer_empty", R"({"t":"x","peer":[]})",
                "invalid length 0, expected struct PeerInfo with 3 elements"},
        Refused{"peer_four", R"({"t":"x","peer":["p",null,null,null]})",
                "invalid length 4, expected fewer elements in array"},
        Refused{"device_three", R"({"t":"x","devices":[["a","b",true]]})",
                "invalid length 3, expected struct DeviceInfo with 4 elements"},
        Refused{"device_five", R"({"t":"x","devices":[["a","b",true,false,1]]})",
                "invalid length 5, expected fewer elements in array"},
        Refused{"device_five_bad_fifth_unread", R"({"t":"x","devices":[["a","b",true,false,{}]]})",
                "invalid length 5, expected fewer elements in array"},
        Refused{"device_bad_before_length", R"({"t":"x","devices":[[1,"b"]]})",
                "invalid type: integer `1`, expected a string"},
        Refused{"device_null", R"({"t":"x","devices":[null]})",
                "invalid type: null, expected struct DeviceInfo"},
        Refused{"device_missing_name_and_busy", R"({"t":"x","devices":[{"id":"a","online":true}]})",
                "missing field `name`"},
        Refused{"devices_map", R"({"t":"x","devices":{}})",
                "invalid type: map, expected a sequence"},
        Refused{"rights_string", R"({"t":"x","rights":"view"})",
                R"(invalid type: string "view", expected a sequence)"},
        Refused{"rights_null_element", R"({"t":"x","rights":[null]})",
                "invalid type: null, expected a string"},
        Refused{"urls_string", R"({"t":"x","ice_servers":[{"urls":"stun:a"}]})",
                R"(invalid type: string "stun:a", expected a sequence)"},
        Refused{"urls_null", R"({"t":"x","ice_servers":[{"urls":null}]})",
                "invalid type: null, expected a sequence"},
        Refused{"ice_server_number", R"({"t":"x","ice_servers":[3]})",
                "invalid type: integer `3`, expected struct IceServer"},
        Refused{"positional_empty", "[]", "invalid length 0, expected struct Msg with 25 elements"},
        Refused{"positional_26", positional_26,
                "invalid length 26, expected fewer elements in array"},
        Refused{
            "positional_accept_null",
            R"(["x",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
            R"(null,null,false,null,null,null,null,null,null])",
            "invalid type: null, expected a boolean"},
        Refused{"string", R"("x")", R"(invalid type: string "x", expected struct Msg)"},
        Refused{"number", "5", "invalid type: integer `5`, expected struct Msg"},
        Refused{"float", "2.5", "invalid type: floating point `2.5`, expected struct Msg"},
        Refused{"true", "true", "invalid type: boolean `true`, expected struct Msg"},
        Refused{"null", "null", "invalid type: null, expected struct Msg"}),
    [](const auto& info) { return info.param.name; });

TEST(FromValue, ObjectAndArrayReadersDirectly) {
  const auto device =
      device_info_from_object(parsed(R"({"busy":true,"id":"i","name":"n","online":false})"));
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(*device, (DeviceInfo{"i", "n", false, true}));

  const Value elements = parsed(R"(["p","7"])");
  const auto peer = peer_info_from_array(elements.get_ref<const Value::array_t&>());
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(*peer, (PeerInfo{"p", "7", std::nullopt}));

  const auto server = ice_server_from_object(parsed(R"({"username":"u"})"));
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().message, "missing field `urls`");

  const Value msg_elements = parsed(R"(["x",null,"k"])");
  const auto msg = msg_from_array(msg_elements.get_ref<const Value::array_t&>());
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->pub, "k");

  const Value ice_elements = parsed(R"([[["stun:a"]]])");
  EXPECT_TRUE(ice_server_from_array(
                  ice_elements.get_ref<const Value::array_t&>()[0].get_ref<const Value::array_t&>())
                  .has_value());
  EXPECT_EQ(msg_from_object(parsed(R"({"t":"a"})"))->t, "a");
  EXPECT_TRUE(peer_info_from_object(parsed(R"({"name":"p"})")).has_value());
  EXPECT_EQ(device_info_from_array(parsed(R"(["a","b",true])").get_ref<const Value::array_t&>())
                .error()
                .message,
            "invalid length 3, expected struct DeviceInfo with 4 elements");
}

TEST(FromValue, ListsThroughTheKindRule) {
  const Value devices =
      parsed(R"([["a","b",true,false],{"id":"c","name":"d","online":false,"busy":false}])");
  const auto list = device_info_list_from_value(devices.get_ref<const Value::array_t&>());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);

  const Value servers = parsed(R"([{"urls":[]},"stun:a"])");
  const auto bad = ice_server_list_from_value(servers.get_ref<const Value::array_t&>());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, R"(invalid type: string "stun:a", expected struct IceServer)");
}

TEST(FromValue, NumbersBuiltInMemoryKeepTheirMeaning) {
  // A tree built in code may hold a non-negative number as signed.
  Value v = Value::object();
  v["t"] = "x";
  v["code_expires"] = std::int64_t{42};
  const auto msg = msg_from_value(v);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->code_expires, 42);
}

TEST(FromValue, DataIsCopiedAtAnyDepth) {
  constexpr int depth = 100000;
  Value v = Value::object();
  v["t"] = "x";
  Value* leaf = &(v["data"] = Value::array());
  for (int i = 0; i < depth; ++i) leaf = &leaf->emplace_back(Value::array());
  leaf->emplace_back("bottom");
  const auto msg = msg_from_value(v);
  ASSERT_TRUE(msg.has_value());
  const Value* copy = &*msg->data;
  for (int i = 0; i < depth; ++i) {
    ASSERT_TRUE(copy->is_array() && copy->size() == 1);
    copy = &(*copy)[0];
  }
  EXPECT_EQ(*copy, Value::array({"bottom"}));
}

}  // namespace
}  // namespace kavro::net
