/*
 * Unit-tests HostBroker by feeding it what a server would report (host enrolments by request
 * target, technician sign-ins, text frames and closes) and checking each returned JSON record and
 * the session it is addressed to. The Broker fixture enrols two hosts, only the first with a code,
 * and signs in one technician before every test. Its connect() performs a connection and takes the
 * session id from the third reply. The end-of-session test builds a fresh broker per case, so one
 * way of ending cannot leak into the next.
 */
#include "tests/support/host_side.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

namespace kavro::test {
namespace {

using json = nlohmann::json;

// Server session numbers for the one technician and the two hosts; the relay test also uses 9, a
// session that never signed in or connected.
constexpr std::size_t agent = 1, host = 2, other_host = 3;

// Expects exactly one record, addressed to `to`, and returns it parsed. On an empty result it
// returns an empty json, so the caller's own expectations fail instead of reading past the end of
// the vector.
json only(const std::vector<Outgoing>& out, std::size_t to) {
  EXPECT_EQ(out.size(), 1u);
  if (out.empty()) return {};
  EXPECT_EQ(out[0].session, to);
  return json::parse(out[0].text);
}

struct Broker : ::testing::Test {
  // The first host enrols with a percent-encoded name ("Front%20desk" is listed as "Front desk")
  // and a code. The second has no code, so it can only be reached by its device id.
  Broker() : broker({.ice_servers_json = R"([{"urls":["turn:127.0.0.1:3478"]}])"}) {
    EXPECT_TRUE(broker.host_opened(host, "/ws/host?id=DEV-1&name=Front%20desk&code=123456789"));
    EXPECT_TRUE(broker.host_opened(other_host, "/ws/host?id=DEV-2&name=Lab"));
    broker.agent_signed_in(agent, "ann");
  }

  // Connects and returns the session id.
  std::string connect(const std::string& record) {
    // A successful connect yields three records: "waiting" to the agent, "session_start" to the
    // host, then "session_start" to the agent. The id is read from the last of them.
    auto out = broker.agent_text(agent, record);
    EXPECT_EQ(out.size(), 3u);
    if (out.size() != 3) return {};
    return json::parse(out[2].text)["session_id"].get<std::string>();
  }

  HostBroker broker;
};

TEST_F(Broker, ListsEnrolledHostsAndMarksBusyOnes) {
  EXPECT_EQ(json::parse(broker.devices_json()),
            json::parse(R"([{"id":"DEV-1","name":"Front desk","online":true,"busy":false},
                            {"id":"DEV-2","name":"Lab","online":true,"busy":false}])"));
  // DEV-2 was enrolled second, so it is element 1 of the list, which keeps enrolment order.
  connect(R"({"t":"connect","device_id":"DEV-2"})");
  auto answer = only(broker.agent_text(agent, R"({"t":"devices"})"), agent);
  EXPECT_EQ(answer["devices"][1]["busy"], true);
  EXPECT_EQ(answer["devices"][0]["busy"], false);
}

TEST_F(Broker, ConnectByCodeAnnouncesWaitingThenStartsBothEnds) {
  auto out = broker.agent_text(agent, R"({"t":"connect","code":"123456789"})");
  ASSERT_EQ(out.size(), 3u);
  auto waiting = json::parse(out[0].text);
  auto to_host = json::parse(out[1].text);
  auto start = json::parse(out[2].text);
  EXPECT_EQ(out[0].session, agent);
  EXPECT_EQ(waiting["t"], "waiting");
  EXPECT_EQ(out[1].session, host);
  EXPECT_EQ(to_host["t"], "session_start");
  EXPECT_EQ(to_host["peer"]["name"], "ann");
  EXPECT_EQ(out[2].session, agent);
  EXPECT_EQ(start["t"], "session_start");
  // The id announced with "waiting" must be the one the session then starts under.
  EXPECT_EQ(start["session_id"], waiting["session_id"]);
  EXPECT_EQ(start["unattended"], false);
  EXPECT_EQ(start["peer"], json::parse(R"({"name":"Front desk","id":"DEV-1"})"));
  EXPECT_EQ(start["ice_servers"][0]["urls"][0], "turn:127.0.0.1:3478");
  EXPECT_NE(std::find(start["rights"].begin(), start["rights"].end(), "control"),
            start["rights"].end());
}

TEST_F(Broker, UnknownTargetsAndBusyHostsAreErrors) {
  struct Case {
    const char* record;
    const char* message;
  };
  // The two lookups fail with different messages, chosen by whether the record carried a code at
  // all.
  for (auto c : {Case{R"({"t":"connect","code":"000000000"})", "Unknown or expired code."},
                 Case{R"({"t":"connect","device_id":"NOPE"})", "Unknown computer."}}) {
    auto answer = only(broker.agent_text(agent, c.record), agent);
    EXPECT_EQ(answer["t"], "error") << c.record;
    EXPECT_EQ(answer["message"], c.message) << c.record;
  }
  // Connecting to DEV-1 by its id makes it busy, so reaching the same host through its code is
  // then refused.
  connect(R"({"t":"connect","device_id":"DEV-1"})");
  auto again = only(broker.agent_text(agent, R"({"t":"connect","code":"123456789"})"), agent);
  EXPECT_EQ(again["message"], "The computer is in another session.");
}

TEST_F(Broker, RelaysSignalsBothWaysUnderTheSessionId) {
  auto id = connect(R"({"t":"connect","code":"123456789"})");
  auto to_host =
      only(broker.agent_text(
               agent, json{{"t", "signal"}, {"session_id", id}, {"data", {{"x", 1}}}}.dump()),
           host);
  EXPECT_EQ(to_host["data"]["x"], 1);
  EXPECT_EQ(to_host["session_id"], id);
  // The host's record carries "stale" as its session_id. The broker replaces it with the host's
  // current id, so the technician receives `id`.
  auto to_agent =
      only(broker.host_text(host, R"({"t":"signal","session_id":"stale","data":{"y":2}})"), agent);
  EXPECT_EQ(to_agent["session_id"], id);
  EXPECT_EQ(to_agent["data"]["y"], 2);
  // Another technician's records for this session go nowhere.
  EXPECT_TRUE(
      broker.agent_text(9, json{{"t", "signal"}, {"session_id", id}, {"data", 1}}.dump()).empty());
}

TEST_F(Broker, EndsCarryTheirReasonAndFreeTheHost) {
  struct Case {
    const char* name;
    std::function<std::vector<Outgoing>(HostBroker&, const std::string&)> end;
    std::size_t told;
    const char* reason;
  };
  // Each case ends the session one way. `told` is the side that must hear of it, the opposite of
  // the side that ended it.
  std::vector<Case> cases = {
      {"host ends", [](HostBroker& b, auto&) { return b.host_text(host, R"({"t":"end"})"); }, agent,
       "ended_by_host"},
      {"host leaves", [](HostBroker& b, auto&) { return b.host_closed(host); }, agent,
       "host_disconnected"},
      {"technician ends",
       [](HostBroker& b, const std::string& id) {
         return b.agent_text(agent, json{{"t", "end"}, {"session_id", id}}.dump());
       },
       host, "ended_by_agent"},
      {"technician leaves", [](HostBroker& b, auto&) { return b.agent_closed(agent); }, host,
       "ended_by_agent"},
  };
  for (const auto& c : cases) {
    HostBroker b;
    b.host_opened(host, "/ws/host?id=DEV-1&code=123456789");
    b.agent_signed_in(agent, "ann");
    auto out = b.agent_text(agent, R"({"t":"connect","code":"123456789"})");
    ASSERT_EQ(out.size(), 3u) << c.name;
    auto id = json::parse(out[2].text)["session_id"].get<std::string>();
    auto end = only(c.end(b, id), c.told);
    EXPECT_EQ(end["t"], "end") << c.name;
    EXPECT_EQ(end["reason"], c.reason) << c.name;
    EXPECT_EQ(end["session_id"], id) << c.name;
    for (const auto& device : json::parse(b.devices_json()))
      EXPECT_EQ(device["busy"], false) << c.name << ": the host is free again";
    // agent_closed returns nothing when no session is left, which shows the end also removed the
    // session from the live ones.
    EXPECT_TRUE(b.agent_closed(agent).empty()) << c.name << ": the session is over";
  }
}

TEST(HostEnrolment, NeedsAnIdAndDecodesTheQuery) {
  HostBroker b;
  EXPECT_FALSE(b.host_opened(1, "/ws/host"));
  EXPECT_FALSE(b.host_opened(2, "/ws/host?name=x"));
  // An id alone is enough to enrol. The name then defaults to the decoded id, so "A%2FB" is listed
  // as "A/B".
  EXPECT_TRUE(b.host_opened(3, "/ws/host?id=A%2FB"));
  EXPECT_EQ(json::parse(b.devices_json())[0]["name"], "A/B");
  EXPECT_EQ(query_value("/p?a=1&b=x%20y", "b"), "x y");
  EXPECT_EQ(query_value("/p?a=1", "b"), std::nullopt);
}

}  // namespace
}  // namespace kavro::test
