// The nested signaling records read from JSON text, for readers that meet
// them inside a text of their own. read_msg (net/msg.hpp) is built on these.
#pragma once

#include "net/json_text_reader.hpp"
#include "net/msg.hpp"

#include <vector>

namespace kavro::net {

// The cursor at the record's value (object or positional form).
ReadResult<DeviceInfo> read_device_info(JsonTextReader& in);
ReadResult<PeerInfo> read_peer_info(JsonTextReader& in);
ReadResult<IceServer> read_ice_server(JsonTextReader& in);
// The cursor just inside an entered JSON array; reads to its closing bracket.
ReadResult<std::vector<DeviceInfo>> read_device_info_list(JsonTextReader& in);
ReadResult<std::vector<IceServer>> read_ice_server_list(JsonTextReader& in);

// The same steps, failures recorded in the reader only.
bool read_msg_at(JsonTextReader& in, Msg& out);
bool read_device_info_at(JsonTextReader& in, DeviceInfo& out);
bool read_peer_info_at(JsonTextReader& in, PeerInfo& out);
bool read_ice_server_at(JsonTextReader& in, IceServer& out);

}  // namespace kavro::net
