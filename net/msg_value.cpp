/*
 * Reads the same signaling records from an already parsed Value tree instead of from text.
 * from_value picks the object form or the positional array form. from_object matches names through
 * the record's shape and skips unknown ones; from_array hands elements to the member reader by
 * position and then checks the length. Per-type member functions map member numbers to the take_
 * rules, into binds them to the record being filled, and read_fresh runs the read on a new record
 * and turns the Reading's one failure message into a ReadResult.
 */
#include "net/msg_value.hpp"

#include "net/msg_shape.hpp"
#include "net/read_messages.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kavro::net {
namespace {

using Elements = std::span<const Value>;

Elements elements_of(const Value& array) {
  // The array's vector is viewed as a span, valid only while the Value is alive and unchanged.
  return array.get_ref<const Value::array_t&>();
}

// The first failure's message; value readers give no position.
struct Reading {
  std::string error;
  // Returns false so that a rule can fail and return in one statement. Each failure returns
  // straight up the call chain, so at most one message is set per read.
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
  bool fail_type(const Value& found, std::string_view expected) {
    return fail(invalid_type(Found::of_value(found), expected));
  }
};

template <class T>
ReadResult<T> result(Reading& r, bool ok, T&& value) {
  // On failure the partly filled record is dropped and only the message is kept.
  if (!ok) return ReadError{std::move(r.error)};
  return std::move(value);
}

// Copies a tree of any depth without recursion.
Value copy_value(const Value& source) {
  auto empty_like = [](const Value& v) { return v.is_array() ? Value::array() : Value::object(); };
  // Scalars are copied directly. For containers, each pending pair holds a source node and its
  // already created, still empty copy; the loop fills that copy one level deep and queues nested
  // containers in turn.
  if (!source.is_array() && !source.is_object()) return source;
  Value root = empty_like(source);
  std::vector<std::pair<const Value*, Value*>> pending{{&source, &root}};
  auto place = [&](const Value& from, Value& to) {
    if (from.is_array() || from.is_object()) {
      to = empty_like(from);
      pending.emplace_back(&from, &to);
    } else {
      to = from;
    }
  };
  while (!pending.empty()) {
    // Pairs are popped from the back, so copies are filled depth-first. The order does not change
    // the result, since each pair names its own destination.
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (from->is_array()) {
      const auto& elements = from->get_ref<const Value::array_t&>();
      auto& copy = to->get_ref<Value::array_t&>();
      copy.reserve(elements.size());  // no reallocation: pending keeps pointers to elements
      for (const auto& e : elements) place(e, copy.emplace_back());
    } else {
      auto& copy = to->get_ref<Value::object_t&>();
      for (const auto& [name, e] : from->get_ref<const Value::object_t&>()) place(e, copy[name]);
    }
  }
  return root;
}

// ---- member rules

bool take_string(Reading& r, const Value& v, std::string& out) {
  // Only string values are taken; a number fails as a type error naming "a string".
  if (!v.is_string()) return r.fail_type(v, "a string");
  out = v.get_ref<const Value::string_t&>();
  return true;
}

bool take_optional_string(Reading& r, const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  return take_string(r, v, out.emplace());
}

bool take_boolean(Reading& r, const Value& v, bool& out) {
  if (!v.is_boolean()) return r.fail_type(v, "a boolean");
  out = v.get<bool>();
  return true;
}

bool take_optional_i64(Reading& r, const Value& v, std::optional<std::int64_t>& out) {
  // Mirrors the text reader's rule: 5 and -5 are taken. An unsigned value above the int64 maximum,
  // such as 9223372036854775808, fails as an invalid value, and a double such as 1.0 fails as a
  // type error.
  switch (v.type()) {
    case Value::value_t::null:
      out.reset();
      return true;
    case Value::value_t::number_integer:
      out = v.get<std::int64_t>();
      return true;
    case Value::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
        return r.fail(invalid_value(Found::of_unsigned(u), integer_type_name));
      }
      out = static_cast<std::int64_t>(u);
      return true;
    }
    default:
      return r.fail_type(v, integer_type_name);
  }
}

template <class T, class TakeElement>
bool take_list(Reading& r, const Value& v, std::vector<T>& out, TakeElement take_element) {
  // Elements are appended before each is read, so a failed element leaves a partial list behind.
  // read_fresh then drops it along with the record.
  if (!v.is_array()) return r.fail_type(v, "a sequence");
  const auto elements = elements_of(v);
  out.reserve(elements.size());
  for (const auto& e : elements) {
    if (!take_element(r, e, out.emplace_back())) return false;
  }
  return true;
}

bool take_string_list(Reading& r, const Value& v, std::vector<std::string>& out) {
  return take_list(r, v, out, take_string);
}

// A member that null makes absent.
template <class T, class Take>
bool take_optional(Reading& r, const Value& v, std::optional<T>& out, Take take) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  return take(r, v, out.emplace());
}

// ---- records: the kind rule, the object reader, the array reader

template <class TakeMember>
bool from_object(Reading& r, const Value& object, const RecordShape& shape,
                 TakeMember take_member) {
  // Members come in the object's own order, ascending by name, not in declaration order. Names are
  // unique in the tree, so no duplicate check is needed as in the text reader.
  if (!object.is_object()) return r.fail_type(object, shape.type_text);
  std::uint64_t seen = 0;
  for (const auto& [name, value] : object.get_ref<const Value::object_t&>()) {
    const std::size_t i = shape.index(name);
    // Unknown names are ignored and set no bit. The shift assumes the shape has at most 64
    // members.
    if (i >= shape.members.size()) continue;
    seen |= std::uint64_t{1} << i;
    if (!take_member(r, i, value)) return false;
  }
  const std::size_t missing = shape.first_missing(seen);
  // Example: the Msg object {"nonce":"x"} sets only bit 1, so first_missing finds t and the read
  // fails with a missing field message.
  if (missing < shape.members.size()) return r.fail(missing_field(shape.members[missing]));
  return true;
}

template <class TakeMember>
bool from_array(Reading& r, Elements elements, const RecordShape& shape, TakeMember take_member) {
  // Elements are read first, up to the member count, so a type error in an early element is
  // reported before any length error. For PeerInfo, ["a",null,null,"x"] reads three members and
  // then fails with length 4 against "fewer elements in array".
  const std::size_t given = std::min(elements.size(), shape.members.size());
  for (std::size_t i = 0; i < given; ++i) {
    if (!take_member(r, i, elements[i])) return false;
  }
  if (elements.size() < shape.min_elements()) {
    return r.fail(invalid_length(elements.size(), shape.length_text));
  }
  if (elements.size() > shape.members.size()) {
    return r.fail(invalid_length(elements.size(), "fewer elements in array"));
  }
  return true;
}

template <class TakeMember>
bool from_value(Reading& r, const Value& v, const RecordShape& shape, TakeMember take_member) {
  // Any other kind, such as a string or number, fails as a type error naming the record's type
  // text, for example "struct Msg".
  if (v.is_object()) return from_object(r, v, shape, take_member);
  if (v.is_array()) return from_array(r, elements_of(v), shape, take_member);
  return r.fail_type(v, shape.type_text);
}

bool device_info_member(Reading& r, std::size_t i, const Value& v, DeviceInfo& d) {
  switch (i) {
    case 0:
      return take_string(r, v, d.id);
    case 1:
      return take_string(r, v, d.name);
    case 2:
      return take_boolean(r, v, d.online);
    default:
      return take_boolean(r, v, d.busy);
  }
}

bool peer_info_member(Reading& r, std::size_t i, const Value& v, PeerInfo& p) {
  switch (i) {
    case 0:
      return take_string(r, v, p.name);
    case 1:
      return take_optional_string(r, v, p.id);
    default:
      return take_optional_string(r, v, p.os);
  }
}

bool ice_server_member(Reading& r, std::size_t i, const Value& v, IceServer& s) {
  switch (i) {
    case 0:
      return take_string_list(r, v, s.urls);
    case 1:
      return take_optional_string(r, v, s.username);
    default:
      return take_optional_string(r, v, s.credential);
  }
}

// Binds a member reader to the record it fills.
template <class T, class Member>
auto into(T& record, Member member) {
  // The lambda keeps a reference to record, so it must not outlive the record it fills; each use
  // here stays within one read_fresh call.
  return [&record, member](Reading& r, std::size_t i, const Value& v) {
    return member(r, i, v, record);
  };
}

bool take_device_info(Reading& r, const Value& v, DeviceInfo& out) {
  return from_value(r, v, device_info_shape, into(out, device_info_member));
}

bool take_peer_info(Reading& r, const Value& v, PeerInfo& out) {
  return from_value(r, v, peer_info_shape, into(out, peer_info_member));
}

bool take_ice_server(Reading& r, const Value& v, IceServer& out) {
  return from_value(r, v, ice_server_shape, into(out, ice_server_member));
}

bool msg_member(Reading& r, std::size_t i, const Value& v, Msg& m) {
  // list_of turns an element rule into a list rule with the (Reading, Value, out) signature that
  // take_optional expects.
  auto list_of = [](auto take_element) {
    return [take_element](Reading& r, const Value& v, auto& out) {
      return take_list(r, v, out, take_element);
    };
  };
  switch (i) {
    case msg_t:
      return take_string(r, v, m.t);
    case msg_nonce:
      return take_optional_string(r, v, m.nonce);
    case msg_pub:
      return take_optional_string(r, v, m.pub);
    case msg_sig:
      return take_optional_string(r, v, m.sig);
    case msg_name:
      return take_optional_string(r, v, m.name);
    case msg_os:
      return take_optional_string(r, v, m.os);
    case msg_mode:
      return take_optional_string(r, v, m.mode);
    case msg_version:
      return take_optional_string(r, v, m.version);
    case msg_device_id:
      return take_optional_string(r, v, m.device_id);
    case msg_code:
      return take_optional_string(r, v, m.code);
    case msg_code_expires:
      return take_optional_i64(r, v, m.code_expires);
    case msg_user:
      return take_optional_string(r, v, m.user);
    case msg_password:
      return take_optional_string(r, v, m.password);
    case msg_role:
      return take_optional_string(r, v, m.role);
    case msg_devices:
      return take_optional(r, v, m.devices, list_of(take_device_info));
    case msg_session_id:
      return take_optional_string(r, v, m.session_id);
    case msg_accept:
      return take_boolean(r, v, m.accept);
    case msg_rights:
      return take_optional(r, v, m.rights, take_string_list);
    case msg_unattended:
      return take_boolean(r, v, m.unattended);
    case msg_peer:
      return take_optional(r, v, m.peer, take_peer_info);
    case msg_ice_servers:
      return take_optional(r, v, m.ice_servers, list_of(take_ice_server));
    case msg_data:
      // data gets no type check. Any value other than null or a discarded one is deep-copied, so
      // objects, arrays, strings and numbers all become the member, and it never holds null at the
      // top.
      if (v.is_null() || v.is_discarded()) {
        m.data.reset();
      } else {
        m.data = copy_value(v);
      }
      return true;
    case msg_error:
      return take_optional_string(r, v, m.error);
    case msg_message:
      return take_optional_string(r, v, m.message);
    default:
      // The default branch is msg_reason, the last member number. from_object and from_array pass
      // only numbers below the shape's member count.
      return take_optional_string(r, v, m.reason);
  }
}

// Runs one of the readers above on a fresh record.
template <class T, class Read>
ReadResult<T> read_fresh(Read read) {
  Reading r;
  // T is value-initialized, so unread optional members stay absent and the bools stay false.
  T record{};
  const bool ok = read(r, record);
  return result(r, ok, std::move(record));
}

}  // namespace

ReadResult<Msg> msg_from_value(const Value& v) {
  return read_fresh<Msg>(
      [&](Reading& r, Msg& m) { return from_value(r, v, msg_shape, into(m, msg_member)); });
}

ReadResult<Msg> msg_from_object(const Value& object) {
  return read_fresh<Msg>(
      [&](Reading& r, Msg& m) { return from_object(r, object, msg_shape, into(m, msg_member)); });
}

// The caller has already found an array and passes its elements, so no kind check is done here.
ReadResult<Msg> msg_from_array(std::span<const Value> elements) {
  return read_fresh<Msg>(
      [&](Reading& r, Msg& m) { return from_array(r, elements, msg_shape, into(m, msg_member)); });
}

ReadResult<DeviceInfo> device_info_from_object(const Value& object) {
  return read_fresh<DeviceInfo>([&](Reading& r, DeviceInfo& d) {
    return from_object(r, object, device_info_shape, into(d, device_info_member));
  });
}

ReadResult<DeviceInfo> device_info_from_array(std::span<const Value> elements) {
  return read_fresh<DeviceInfo>([&](Reading& r, DeviceInfo& d) {
    return from_array(r, elements, device_info_shape, into(d, device_info_member));
  });
}

ReadResult<PeerInfo> peer_info_from_object(const Value& object) {
  return read_fresh<PeerInfo>([&](Reading& r, PeerInfo& p) {
    return from_object(r, object, peer_info_shape, into(p, peer_info_member));
  });
}

ReadResult<PeerInfo> peer_info_from_array(std::span<const Value> elements) {
  return read_fresh<PeerInfo>([&](Reading& r, PeerInfo& p) {
    return from_array(r, elements, peer_info_shape, into(p, peer_info_member));
  });
}

ReadResult<IceServer> ice_server_from_object(const Value& object) {
  return read_fresh<IceServer>([&](Reading& r, IceServer& s) {
    return from_object(r, object, ice_server_shape, into(s, ice_server_member));
  });
}

ReadResult<IceServer> ice_server_from_array(std::span<const Value> elements) {
  return read_fresh<IceServer>([&](Reading& r, IceServer& s) {
    return from_array(r, elements, ice_server_shape, into(s, ice_server_member));
  });
}

ReadResult<std::vector<DeviceInfo>> device_info_list_from_value(std::span<const Value> elements) {
  return read_fresh<std::vector<DeviceInfo>>([&](Reading& r, std::vector<DeviceInfo>& list) {
    // Each element may be in either record form, object or positional array.
    for (const auto& e : elements) {
      if (!take_device_info(r, e, list.emplace_back())) return false;
    }
    return true;
  });
}

ReadResult<std::vector<IceServer>> ice_server_list_from_value(std::span<const Value> elements) {
  return read_fresh<std::vector<IceServer>>([&](Reading& r, std::vector<IceServer>& list) {
    // Same loop as the device list; the first bad element stops the read.
    for (const auto& e : elements) {
      if (!take_ice_server(r, e, list.emplace_back())) return false;
    }
    return true;
  });
}

}  // namespace kavro::net
