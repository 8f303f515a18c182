/*
 * Keeps the bookkeeping that pairs enrolled fake hosts with technicians and turns each incoming
 * frame or close into Outgoing records. hosts_ maps a host's server session to its id, name, code
 * and current session id, and order_ keeps enrolment order for listing. users_ holds signed-in
 * names, and live_ maps each session id to its agent and host sessions. connect() and end() are
 * where a live_ entry is added or removed together with setting or clearing the host's session_id,
 * so the busy flags and the live sessions stay in step.
 */
#include "tests/support/host_side.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace kavro::test {

using json = nlohmann::ordered_json;

namespace {

// Gives the member only when j is an object holding a string under that name. Anything else,
// including a discarded parse, gives "", which callers treat as absent.
std::string text_member(const json& j, const char* name) {
  return j.is_object() && j.contains(name) && j[name].is_string() ? j[name].get<std::string>()
                                                                  : std::string();
}

std::string record(json j) {
  return j.dump();
}

std::string error_record(std::string_view message) {
  return record({{"t", "error"}, {"message", message}});
}

}  // namespace

// Reads the target as an origin-form path with a query, whose params come back percent-decoded. A
// parse failure, a missing key or a key with no "=" gives nullopt, while "?id=" gives an empty
// string. For example, "/p?a=1&b=x%20y" with key "b" gives "x y".
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  auto it = url->params().find(key);
  if (it == url->params().end() || !(*it).has_value) return std::nullopt;
  return std::string((*it).value);
}

HostBroker::HostBroker(HostSideOptions options) : options_(std::move(options)) {}

bool HostBroker::host_opened(std::size_t session, std::string_view target) {
  auto id = query_value(target, "id");
  // An empty id is refused just like a missing one.
  if (!id || id->empty()) return false;
  // The name falls back to the id. A missing code becomes "", which a connect by code never
  // matches, because an empty code is not looked up.
  Host host{*id, query_value(target, "name").value_or(*id),
            query_value(target, "code").value_or(""), std::nullopt};
  hosts_[session] = std::move(host);
  order_.push_back(session);
  return true;
}

std::vector<Outgoing> HostBroker::host_text(std::size_t session, std::string_view text) {
  auto it = hosts_.find(session);
  // A session that is not an enrolled host, or a host with no live session, gets nothing back.
  if (it == hosts_.end() || !it->second.session_id) return {};
  auto j = json::parse(text, nullptr, false);
  auto t = text_member(j, "t");
  // The reply uses the host's current session id, whatever session_id the record carried.
  const auto& session_id = *it->second.session_id;
  if (t == "signal" && j.contains("data")) {
    // at() finds the entry, because the host's session_id and its live_ entry are set and cleared
    // together.
    return {{live_.at(session_id).agent,
             record({{"t", "signal"}, {"session_id", session_id}, {"data", j["data"]}})}};
  }
  if (t == "end") {
    auto reason = text_member(j, "reason");
    // Only to_agent is set: the host ended the session itself, so only the technician is told.
    return end(session_id, reason.empty() ? "ended_by_host" : reason, true, false);
  }
  return {};
}

std::vector<Outgoing> HostBroker::host_closed(std::size_t session) {
  auto it = hosts_.find(session);
  if (it == hosts_.end()) return {};
  std::vector<Outgoing> out;
  // The session is ended before the host is erased, so end() can still find the host and clear its
  // session.
  if (it->second.session_id) out = end(*it->second.session_id, "host_disconnected", true, false);
  hosts_.erase(it);
  // Removing the session from order_ as well keeps devices_json from calling at() on an erased
  // host.
  order_.erase(std::remove(order_.begin(), order_.end(), session), order_.end());
  return out;
}

void HostBroker::agent_signed_in(std::size_t session, std::string user) {
  users_[session] = std::move(user);
}

std::vector<Outgoing> HostBroker::agent_text(std::size_t session, std::string_view text) {
  auto j = json::parse(text, nullptr, false);
  auto t = text_member(j, "t");
  // The device list is answered to any session, signed in or not.
  if (t == "devices") {
    return {{session, record({{"t", "devices"}, {"devices", json::parse(devices_json())}})}};
  }
  if (t == "connect") {
    auto code = text_member(j, "code");
    auto device_id = text_member(j, "device_id");
    // Hosts are scanned in session-number order and the first match wins. When a code is given,
    // device_id is ignored. A match by id is passed on as `unattended`.
    for (auto& [host_session, host] : hosts_) {
      bool by_code = !code.empty() && host.code == code;
      bool by_id = code.empty() && !device_id.empty() && host.id == device_id;
      if (!by_code && !by_id) continue;
      if (host.session_id) return {{session, error_record("The computer is in another session.")}};
      return connect(session, host, host_session, by_id);
    }
    return {
        {session, error_record(code.empty() ? "Unknown computer." : "Unknown or expired code.")}};
  }
  // Every other record must name a live session that belongs to the sender. An unknown id, or
  // another technician's session, gets nothing back.
  auto session_id = text_member(j, "session_id");
  auto live = live_.find(session_id);
  if (live == live_.end() || live->second.agent != session) return {};
  if (t == "signal" && j.contains("data")) {
    return {{live->second.host,
             record({{"t", "signal"}, {"session_id", session_id}, {"data", j["data"]}})}};
  }
  if (t == "end") return end(session_id, "ended_by_agent", false, true);
  return {};
}

std::vector<Outgoing> HostBroker::agent_closed(std::size_t session) {
  users_.erase(session);
  // The ids are collected first, because end() erases from live_ and would invalidate a loop
  // running over the map itself.
  std::vector<std::string> ids;
  for (const auto& [id, live] : live_)
    if (live.agent == session) ids.push_back(id);
  std::vector<Outgoing> out;
  for (const auto& id : ids) {
    auto more = end(id, "ended_by_agent", false, true);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

std::string HostBroker::devices_json() const {
  json list = json::array();
  // order_ and hosts_ hold the same sessions, so at() finds each one.
  for (auto session : order_) {
    const auto& host = hosts_.at(session);
    list.push_back({{"id", host.id},
                    {"name", host.name},
                    {"online", true},
                    {"busy", host.session_id.has_value()}});
  }
  return list.dump();
}

std::vector<Outgoing> HostBroker::connect(std::size_t agent, Host& host, std::size_t host_session,
                                          bool unattended) {
  // Ids run "s1", "s2", and so on; next_id_ only grows, so one broker never reuses an id.
  auto session_id = "s" + std::to_string(next_id_++);
  host.session_id = session_id;
  live_[session_id] = {agent, host_session};
  // The count check comes before operator[], so the lookup never inserts an entry. An agent that
  // never signed in appears to the host as "technician".
  auto user = users_.count(agent) ? users_[agent] : std::string("technician");
  json peer = {{"name", host.name}, {"id", host.id}};
  json start = {{"t", "session_start"},
                {"session_id", session_id},
                {"rights", options_.rights},
                {"unattended", unattended},
                {"peer", peer},
                {"ice_servers", json::parse(options_.ice_servers_json)}};
  json to_host = {{"t", "session_start"},
                  {"session_id", session_id},
                  {"rights", options_.rights},
                  {"unattended", unattended},
                  {"peer", {{"name", user}}}};
  // The host's user allows at once, so the wait is only announced.
  return {{agent, record({{"t", "waiting"}, {"session_id", session_id}, {"peer", peer}})},
          {host_session, record(to_host)},
          {agent, record(start)}};
}

std::vector<Outgoing> HostBroker::end(const std::string& session_id, std::string_view reason,
                                      bool to_agent, bool to_host) {
  // An id that is no longer live returns nothing, so ending a session a second time, or once its
  // agent has gone, has no effect.
  auto it = live_.find(session_id);
  if (it == live_.end()) return {};
  // The entry is copied before it is erased, because its sessions are still needed below.
  auto live = it->second;
  live_.erase(it);
  if (auto host = hosts_.find(live.host); host != hosts_.end()) host->second.session_id.reset();
  auto text = record({{"t", "end"}, {"session_id", session_id}, {"reason", reason}});
  std::vector<Outgoing> out;
  if (to_agent) out.push_back({live.agent, text});
  if (to_host) out.push_back({live.host, text});
  return out;
}

}  // namespace kavro::test
