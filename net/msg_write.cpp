/*
 * Serializes signaling messages and their nested device, peer and ICE server records into compact
 * JSON, appending to the caller's string rather than replacing it. write_msg always opens with "t"
 * and then adds each optional member in a fixed order, and only when it is set. Nested records go
 * through write_list with the matching writer below. Boolean flags appear only when true, and data
 * is skipped when it is null or discarded.
 */
#include "net/json_write.hpp"
#include "net/msg.hpp"

namespace kavro::net {
namespace {

// `t` always comes first, so every other member is written after a comma.
void write_text(std::string_view member, const std::optional<std::string>& value,
                std::string& out) {
  // An absent value writes nothing, not even the member name, so no dangling comma is left behind.
  if (!value) return;
  out += member;
  write_string(*value, out);
}

}  // namespace

// Only the kind is set; every optional member stays empty, so write_msg emits the "t" member
// alone.
Msg new_msg(std::string_view kind) {
  Msg m;
  m.t = kind;
  return m;
}

void write_device_info(const DeviceInfo& d, std::string& out) {
  out += "{\"id\":";
  write_string(d.id, out);
  out += ",\"name\":";
  write_string(d.name, out);
  // Unlike Msg's optional flags, online and busy are always written, as true or false; the busy
  // literal also closes the object.
  out += d.online ? ",\"online\":true" : ",\"online\":false";
  out += d.busy ? ",\"busy\":true}" : ",\"busy\":false}";
}

void write_peer_info(const PeerInfo& p, std::string& out) {
  out += "{\"name\":";
  write_string(p.name, out);
  // name is required and written first, so the optional id and os can each begin with a comma.
  write_text(",\"id\":", p.id, out);
  write_text(",\"os\":", p.os, out);
  out.push_back('}');
}

void write_ice_server(const IceServer& s, std::string& out) {
  out += "{\"urls\":";
  // urls is always present, even when the list is empty.
  write_list(s.urls, write_string, out);
  write_text(",\"username\":", s.username, out);
  write_text(",\"credential\":", s.credential, out);
  out.push_back('}');
}

void write_msg(const Msg& m, std::string& out) {
  out += "{\"t\":";
  write_string(m.t, out);
  write_text(",\"nonce\":", m.nonce, out);
  write_text(",\"pub\":", m.pub, out);
  write_text(",\"sig\":", m.sig, out);
  write_text(",\"name\":", m.name, out);
  write_text(",\"os\":", m.os, out);
  write_text(",\"mode\":", m.mode, out);
  write_text(",\"version\":", m.version, out);
  write_text(",\"device_id\":", m.device_id, out);
  write_text(",\"code\":", m.code, out);
  // code_expires is written as a JSON integer, not as a quoted string.
  if (m.code_expires) {
    out += ",\"code_expires\":";
    write_integer(*m.code_expires, out);
  }
  write_text(",\"user\":", m.user, out);
  write_text(",\"password\":", m.password, out);
  write_text(",\"role\":", m.role, out);
  if (m.devices) {
    out += ",\"devices\":";
    write_list(*m.devices, write_device_info, out);
  }
  write_text(",\"session_id\":", m.session_id, out);
  // A false accept and an absent one produce the same output, since false is never written.
  if (m.accept) out += ",\"accept\":true";
  if (m.rights) {
    out += ",\"rights\":";
    write_list(*m.rights, write_string, out);
  }
  if (m.unattended) out += ",\"unattended\":true";
  if (m.peer) {
    out += ",\"peer\":";
    write_peer_info(*m.peer, out);
  }
  if (m.ice_servers) {
    out += ",\"ice_servers\":";
    write_list(*m.ice_servers, write_ice_server, out);
  }
  // A discarded value is skipped as well as null, so a value that failed to parse never reaches
  // the output.
  if (m.data && !m.data->is_null() && !m.data->is_discarded()) {  // null is never written
    out += ",\"data\":";
    write_value(*m.data, out);
  }
  write_text(",\"error\":", m.error, out);
  write_text(",\"message\":", m.message, out);
  write_text(",\"reason\":", m.reason, out);
  out.push_back('}');
}

}  // namespace kavro::net
