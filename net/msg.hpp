// The signaling protocol's records and their JSON text form.
#pragma once

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::net {

// A JSON value tree: objects keep their members in ascending byte order of the
// names; numbers are unsigned, signed or double.
using Value = nlohmann::json;

struct DeviceInfo {
  std::string id;
  std::string name;
  bool online = false;
  bool busy = false;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct PeerInfo {
  std::string name;
  std::optional<std::string> id;
  std::optional<std::string> os;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// Members in declaration order: the order they are written in and the order
// of the positional form.
struct Msg {
  std::string t;
  std::optional<std::string> nonce;
  std::optional<std::string> pub;
  std::optional<std::string> sig;
  std::optional<std::string> name;
  std::optional<std::string> os;
  std::optional<std::string> mode;
  std::optional<std::string> version;
  std::optional<std::string> device_id;
  std::optional<std::string> code;
  std::optional<std::int64_t> code_expires;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> role;
  std::optional<std::vector<DeviceInfo>> devices;
  std::optional<std::string> session_id;
  bool accept = false;
  std::optional<std::vector<std::string>> rights;
  bool unattended = false;
  std::optional<PeerInfo> peer;
  std::optional<std::vector<IceServer>> ice_servers;
  std::optional<Value> data;  // never holds null at the top
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<std::string> reason;
  friend bool operator==(const Msg&, const Msg&) = default;
};

inline constexpr std::size_t msg_field_count = 25;

// The reader's message text, e.g. "missing field `t` at line 1 column 2".
struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = boost::system::result<T, ReadError>;

// Lets ReadResult<T>::value() report a refusal; callers normally test first.
[[noreturn]] inline void throw_exception_from_error(const ReadError& e,
                                                    const boost::source_location&) {
  throw std::runtime_error(e.message);
}

Msg new_msg(std::string_view kind);

// Appends the compact JSON text of a record.
void write_msg(const Msg& msg, std::string& out);
void write_device_info(const DeviceInfo& d, std::string& out);
void write_peer_info(const PeerInfo& p, std::string& out);
void write_ice_server(const IceServer& s, std::string& out);
// Appends a JSON string with the records' escapes.
void write_string(std::string_view text, std::string& out);
inline std::string write_msg(const Msg& msg) {
  std::string out;
  out.reserve(256);  // most frames fit: one allocation
  write_msg(msg, out);
  return out;
}

// Reads one record from one JSON text (a WebSocket text frame).
ReadResult<Msg> read_msg(std::string_view text);

// The member number 0..24, or 25 for a name that is no member of Msg.
std::size_t msg_field_index(std::string_view name);

}  // namespace kavro::net
