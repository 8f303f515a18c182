/*
 * Defines the member names of the four signaling records in declaration order, and the RecordShape
 * of each. A shape holds the type text, the length text for the positional form, and a mask of
 * required members: 0b1 for just the first member, 0b1111 for all four. Only Msg's shape also gets
 * a lookup function, msg_field_index, which maps a name to its member number.
 */
#include "net/msg_shape.hpp"

#include "net/msg.hpp"

#include <string_view>

namespace kavro::net {
namespace {

constexpr std::string_view msg_members[] = {
    "t",       "nonce",      "pub",     "sig",          "name",       "os",       "mode",
    "version", "device_id",  "code",    "code_expires", "user",       "password", "role",
    "devices", "session_id", "accept",  "rights",       "unattended", "peer",     "ice_servers",
    "data",    "error",      "message", "reason"};
// Ties the name table to Msg's member count, so adding a member to one without the other fails to
// compile.
static_assert(std::size(msg_members) == msg_field_count);

constexpr std::string_view device_info_members[] = {"id", "name", "online", "busy"};
constexpr std::string_view peer_info_members[] = {"name", "id", "os"};
constexpr std::string_view ice_server_members[] = {"urls", "username", "credential"};

}  // namespace

std::size_t msg_field_index(std::string_view name) {
  // The frames' hot path: pick by length and first byte, then compare once.
  auto is = [&](std::size_t index) { return name == msg_members[index] ? index : msg_field_count; };
  switch (name.size()) {
    case 1:
      return is(msg_t);
    case 2:
      return is(msg_os);
    case 3:
      return name[0] == 'p' ? is(msg_pub) : is(msg_sig);
    case 4:
      switch (name[0]) {
        case 'n':
          return is(msg_name);
        case 'm':
          return is(msg_mode);
        case 'c':
          return is(msg_code);
        case 'u':
          return is(msg_user);
        case 'r':
          return is(msg_role);
        case 'p':
          return is(msg_peer);
        case 'd':
          return is(msg_data);
        default:
          return msg_field_count;
      }
    case 5:
      return name[0] == 'n' ? is(msg_nonce) : is(msg_error);
    case 6:
      switch (name[0]) {
        case 'a':
          return is(msg_accept);
        case 'r':
          // There are three six-byte names. accept is told by its first byte, then rights and
          // reason by their second, 'i' against 'e'. "online" falls to the default.
          return name[1] == 'i' ? is(msg_rights) : is(msg_reason);
        default:
          return msg_field_count;
      }
    case 7:
      switch (name[0]) {
        case 'v':
          return is(msg_version);
        case 'd':
          return is(msg_devices);
        case 'm':
          return is(msg_message);
        default:
          return msg_field_count;
      }
    case 8:
      return is(msg_password);
    case 9:
      return is(msg_device_id);
    case 10:
      // The two ten-byte names, session_id and unattended, differ in their first byte.
      return name[0] == 's' ? is(msg_session_id) : is(msg_unattended);
    case 11:
      return is(msg_ice_servers);
    case 12:
      return is(msg_code_expires);
    default:
      return msg_field_count;
  }
}

const RecordShape msg_shape{"struct Msg", "struct Msg with 25 elements", msg_members, 0b1,
                            &msg_field_index};
const RecordShape device_info_shape{"struct DeviceInfo", "struct DeviceInfo with 4 elements",
                                    device_info_members, 0b1111};
const RecordShape peer_info_shape{"struct PeerInfo", "struct PeerInfo with 3 elements",
                                  peer_info_members, 0b1};
const RecordShape ice_server_shape{"struct IceServer", "struct IceServer with 3 elements",
                                   ice_server_members, 0b1};

}  // namespace kavro::net
