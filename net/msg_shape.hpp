// The signaling records' members and type texts, as both readers (JSON text
// and parsed values) see them.
#pragma once

#include "net/record_shape.hpp"

namespace kavro::net {

extern const RecordShape msg_shape;          // "struct Msg", `t` required
extern const RecordShape device_info_shape;  // "struct DeviceInfo", all four required
extern const RecordShape peer_info_shape;    // "struct PeerInfo", `name` required
extern const RecordShape ice_server_shape;   // "struct IceServer", `urls` required

// Member numbers of Msg, in declaration order.
enum MsgField : std::size_t {
  msg_t,
  msg_nonce,
  msg_pub,
  msg_sig,
  msg_name,
  msg_os,
  msg_mode,
  msg_version,
  msg_device_id,
  msg_code,
  msg_code_expires,
  msg_user,
  msg_password,
  msg_role,
  msg_devices,
  msg_session_id,
  msg_accept,
  msg_rights,
  msg_unattended,
  msg_peer,
  msg_ice_servers,
  msg_data,
  msg_error,
  msg_message,
  msg_reason
};

}  // namespace kavro::net
