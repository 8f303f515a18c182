/*
 * Reads the signaling records from JSON text through JsonTextReader. Each record goes through
 * read_record with its shape and a lambda that, given a member number, reads that one member into
 * the record; the per-type switches map numbers to fields and to the reader's member rules. List
 * members are read with read_list and whole lists with read_elements. The ReadResult forms wrap
 * these bool steps with the reader's recorded error. read_msg also requires finish() to succeed,
 * so text after the record fails the read.
 */
#include "net/msg_read.hpp"

#include "net/msg_shape.hpp"

#include <utility>

namespace kavro::net {
namespace {

template <class T>
ReadResult<T> result(JsonTextReader& in, bool ok, T&& value) {
  // On failure the partly filled value is dropped, and the reader's recorded error is returned
  // instead.
  if (!ok) return in.error();
  return std::move(value);
}

// A list member that null makes absent.
template <class T, class ReadElement>
bool read_optional_list(JsonTextReader& in, std::optional<std::vector<T>>& out,
                        ReadElement read_element) {
  // null resets the list. Any other value makes an empty list and reads elements into it.
  bool was_null;
  if (!in.take_null(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  auto& list = out.emplace();
  return read_list(in, [&] { return read_element(in, list.emplace_back()); });
}

bool read_msg_member(JsonTextReader& in, Msg& m, std::size_t member) {
  switch (member) {
    // member comes from msg_shape's index, so the cases follow MsgField's declaration order.
    case msg_t:
      return in.read_required_string(m.t);
    case msg_nonce:
      return in.read_optional_string(m.nonce);
    case msg_pub:
      return in.read_optional_string(m.pub);
    case msg_sig:
      return in.read_optional_string(m.sig);
    case msg_name:
      return in.read_optional_string(m.name);
    case msg_os:
      return in.read_optional_string(m.os);
    case msg_mode:
      return in.read_optional_string(m.mode);
    case msg_version:
      return in.read_optional_string(m.version);
    case msg_device_id:
      return in.read_optional_string(m.device_id);
    case msg_code:
      return in.read_optional_string(m.code);
    case msg_code_expires:
      return in.read_optional_i64(m.code_expires);
    case msg_user:
      return in.read_optional_string(m.user);
    case msg_password:
      return in.read_optional_string(m.password);
    case msg_role:
      return in.read_optional_string(m.role);
    case msg_devices:
      return read_optional_list(in, m.devices, read_device_info_at);
    case msg_session_id:
      return in.read_optional_string(m.session_id);
    case msg_accept:
      return in.read_boolean(m.accept);
    case msg_rights: {
      // rights and peer apply the same null rule inline: null resets the member, and anything else
      // is read into a fresh value.
      bool was_null;
      if (!in.take_null(was_null)) return false;
      if (was_null) {
        m.rights.reset();
        return true;
      }
      return in.read_string_list(m.rights.emplace());
    }
    case msg_unattended:
      return in.read_boolean(m.unattended);
    case msg_peer: {
      bool was_null;
      if (!in.take_null(was_null)) return false;
      if (was_null) {
        m.peer.reset();
        return true;
      }
      return read_peer_info_at(in, m.peer.emplace());
    }
    case msg_ice_servers:
      return read_optional_list(in, m.ice_servers, read_ice_server_at);
    case msg_data:
      return in.read_optional_value(m.data);
    case msg_error:
      return in.read_optional_string(m.error);
    case msg_message:
      return in.read_optional_string(m.message);
    case msg_reason:
      return in.read_optional_string(m.reason);
    default:
      return false;
  }
}

}  // namespace

bool read_msg_at(JsonTextReader& in, Msg& out) {
  return read_record(in, msg_shape, [&](std::size_t i) { return read_msg_member(in, out, i); });
}

bool read_device_info_at(JsonTextReader& in, DeviceInfo& out) {
  return read_record(in, device_info_shape, [&](std::size_t i) {
    // Numbers 0..3 follow device_info_shape's names id, name, online, busy; the last one is the
    // default branch.
    switch (i) {
      case 0:
        return in.read_required_string(out.id);
      case 1:
        return in.read_required_string(out.name);
      case 2:
        return in.read_boolean(out.online);
      default:
        return in.read_boolean(out.busy);
    }
  });
}

bool read_peer_info_at(JsonTextReader& in, PeerInfo& out) {
  return read_record(in, peer_info_shape, [&](std::size_t i) {
    // name is the one required member; id and os accept null as absent.
    switch (i) {
      case 0:
        return in.read_required_string(out.name);
      case 1:
        return in.read_optional_string(out.id);
      default:
        return in.read_optional_string(out.os);
    }
  });
}

bool read_ice_server_at(JsonTextReader& in, IceServer& out) {
  return read_record(in, ice_server_shape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return in.read_string_list(out.urls);
      case 1:
        return in.read_optional_string(out.username);
      default:
        return in.read_optional_string(out.credential);
    }
  });
}

ReadResult<DeviceInfo> read_device_info(JsonTextReader& in) {
  DeviceInfo d;
  const bool ok = read_device_info_at(in, d);
  return result(in, ok, std::move(d));
}

ReadResult<PeerInfo> read_peer_info(JsonTextReader& in) {
  PeerInfo p;
  const bool ok = read_peer_info_at(in, p);
  return result(in, ok, std::move(p));
}

ReadResult<IceServer> read_ice_server(JsonTextReader& in) {
  IceServer s;
  const bool ok = read_ice_server_at(in, s);
  return result(in, ok, std::move(s));
}

ReadResult<std::vector<DeviceInfo>> read_device_info_list(JsonTextReader& in) {
  std::vector<DeviceInfo> list;
  // Each element is appended before it is read, so a failed element ends the list, and result then
  // discards the whole list.
  const bool ok = read_elements(in, [&] { return read_device_info_at(in, list.emplace_back()); });
  return result(in, ok, std::move(list));
}

ReadResult<std::vector<IceServer>> read_ice_server_list(JsonTextReader& in) {
  std::vector<IceServer> list;
  const bool ok = read_elements(in, [&] { return read_ice_server_at(in, list.emplace_back()); });
  return result(in, ok, std::move(list));
}

ReadResult<Msg> read_msg(std::string_view text) {
  JsonTextReader in(text);
  Msg msg;
  // finish() runs only after a whole record was read. A record followed by more text, or no record
  // at all, returns the reader's error.
  if (read_msg_at(in, msg) && in.finish()) return msg;
  return in.error();
}

}  // namespace kavro::net
