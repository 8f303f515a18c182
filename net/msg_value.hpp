// Signaling records read from an already parsed JSON value (the page's `send`).
#pragma once

#include "net/msg.hpp"

#include <span>

namespace kavro::net {

// Messages carry no position. Objects are examined in the tree's (sorted) order.
ReadResult<Msg> msg_from_value(const Value& v);  // the kind rule for Msg
ReadResult<Msg> msg_from_object(const Value& object);
ReadResult<Msg> msg_from_array(std::span<const Value> elements);
ReadResult<DeviceInfo> device_info_from_object(const Value& object);
ReadResult<DeviceInfo> device_info_from_array(std::span<const Value> elements);
ReadResult<PeerInfo> peer_info_from_object(const Value& object);
ReadResult<PeerInfo> peer_info_from_array(std::span<const Value> elements);
ReadResult<IceServer> ice_server_from_object(const Value& object);
ReadResult<IceServer> ice_server_from_array(std::span<const Value> elements);
ReadResult<std::vector<DeviceInfo>> device_info_list_from_value(std::span<const Value> elements);
ReadResult<std::vector<IceServer>> ice_server_list_from_value(std::span<const Value> elements);

}  // namespace kavro::net
