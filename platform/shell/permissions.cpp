/*
 * Turns command-group and capability JSON into a permission table and checks calls against it. The
 * two readers parse the definitions. resolve_capability validates the label patterns, expands each
 * "<group>:<name>" reference through Expander (sets recursively, down to allow or deny leaves) and
 * files one Grant per leaf under its command key in either allowed or denied. allows then requires
 * a matching grant in allowed and none in denied, so a matching deny always outweighs an allow.
 */
#include "platform/shell/permissions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace kavro::shell {
namespace {

using nlohmann::json;

// An absent member yields an empty list; a present one must be an array whose items are all
// strings.
Result<std::vector<std::string>> string_list(const json& object, const char* member) {
  std::vector<std::string> out;
  auto it = object.find(member);
  if (it == object.end()) return out;
  if (!it->is_array()) return Error(std::string("`") + member + "` is not a list");
  for (const auto& item : *it) {
    if (!item.is_string()) return Error(std::string("`") + member + "` holds a non-text item");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<json> parse_object(std::string_view text) {
  // Parses without throwing, since the third argument is false; a syntax error gives a discarded
  // value instead.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("not a JSON object");
  return {boost::system::in_place_value, std::move(j)};
}

// Permission names use dashes where command names use underscores: "set_fullscreen" becomes
// "set-fullscreen".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// One permission as resolution sees it: the command it allows or denies.
struct Leaf {
  const CommandGroup* group;
  std::string command;
  bool allow;
};

// Resolves one permission reference into leaves. active_ holds the sets currently being expanded,
// so a set that reaches itself, directly or through other sets, fails instead of recursing
// forever.
class Expander {
 public:
  explicit Expander(std::span<const CommandGroup> groups) : groups_(groups) {}

  Result<void> expand(std::string_view reference, const CommandGroup* context,
                      std::vector<Leaf>& out) {
    // A name without a colon belongs to the group of the enclosing set; one with a colon names its
    // group explicitly, so "core:default" inside a window set is looked up in core.
    const CommandGroup* group = context;
    std::string_view name = reference;
    if (auto colon = reference.find(':'); colon != std::string_view::npos) {
      group = find_group(reference.substr(0, colon));
      name = reference.substr(colon + 1);
    }
    if (!group) return Error("unknown permission `" + std::string(reference) + "`");
    std::string full = group->name + ":" + std::string(name);

    // A set name takes precedence over a command permission of the same name. The set leaves
    // active_ after its members are done, so two sibling sets that share a member are not taken
    // for a cycle.
    if (auto set = group->sets.find(std::string(name)); set != group->sets.end()) {
      if (!active_.insert(full).second)
        return Error("permission set `" + full + "` includes itself");
      for (const auto& member : set->second) {
        if (auto r = expand(member, group, out); !r) return r;
      }
      active_.erase(full);
      return {};
    }
    // Compares the name with each command's allow- and deny- form. For example,
    // "deny-set-fullscreen" yields a deny leaf for set_fullscreen, and the first command that
    // matches wins.
    for (const auto& command : group->commands) {
      if (name == allow_permission(command)) {
        out.push_back({group, command, true});
        return {};
      }
      if (name == deny_permission(command)) {
        out.push_back({group, command, false});
        return {};
      }
    }
    return Error("unknown permission `" + full + "`");
  }

 private:
  const CommandGroup* find_group(std::string_view name) const {
    for (const auto& g : groups_)
      if (g.name == name) return &g;
    return nullptr;
  }

  std::span<const CommandGroup> groups_;
  std::set<std::string> active_;
};

bool pattern_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '/' || c == ':' || c == '*' || c == '?';
}

// A grant applies only to calls from the same kind of origin, local or not, and from a window
// whose label matches one of its window patterns; the web-view patterns play no part in this
// check.
bool grant_matches(const Grant& grant, std::string_view window, bool local_origin) {
  if (grant.local != local_origin) return false;
  return std::any_of(grant.windows.begin(), grant.windows.end(),
                     [&](const std::string& p) { return label_matches(p, window); });
}

}  // namespace

// ("window", "set_fullscreen") gives "window|set_fullscreen", the same form that builtin_key
// returns for a built-in call.
std::string command_key(std::string_view group, std::string_view command) {
  std::string key(group);
  key += '|';
  key += command;
  return key;
}

std::string allow_permission(std::string_view command) {
  return "allow-" + dashed(command);
}
std::string deny_permission(std::string_view command) {
  return "deny-" + dashed(command);
}

Result<CommandGroup> command_group_from_json(std::string_view text) {
  auto j = parse_object(text);
  if (!j) return Error(j.error()).context("reading a command group");
  CommandGroup group;
  auto name = j->find("group");
  if (name == j->end() || !name->is_string() || name->get<std::string>().empty())
    return Error("`group` is not a name").context("reading a command group");
  group.name = name->get<std::string>();
  auto where = "reading command group " + group.name;
  auto commands = string_list(*j, "commands");
  if (!commands) return Error(commands.error()).context(where);
  group.commands = std::move(*commands);
  if (auto sets = j->find("sets"); sets != j->end()) {
    if (!sets->is_object()) return Error("`sets` is not an object").context(where);
    for (const auto& [set_name, members] : sets->items()) {
      // Wraps the set's members in a one-member object so that string_list checks them like any
      // other list.
      auto list = string_list(json{{"m", members}}, "m");
      if (!list) return Error("set `" + set_name + "` is not a list of names").context(where);
      group.sets.emplace(set_name, std::move(*list));
    }
  }
  return group;
}

Result<Capability> capability_from_json(std::string_view text) {
  auto j = parse_object(text);
  if (!j) return Error(j.error()).context("reading a capability");
  Capability c;
  // identifier and description are optional and are skipped when they are not text; local keeps
  // its default of true when absent.
  if (auto id = j->find("identifier"); id != j->end() && id->is_string()) c.identifier = *id;
  if (auto d = j->find("description"); d != j->end() && d->is_string()) c.description = *d;
  if (auto l = j->find("local"); l != j->end()) {
    if (!l->is_boolean()) return Error("`local` is not a boolean").context("reading a capability");
    c.local = l->get<bool>();
  }
  // Reads the two label lists and the permission list in turn; the first one that fails ends the
  // read.
  for (auto [member, target] :
       {std::pair{"windows", &c.windows}, std::pair{"webviews", &c.webviews},
        std::pair{"permissions", &c.permissions}}) {
    auto list = string_list(*j, member);
    if (!list) return Error(list.error()).context("reading capability " + c.identifier);
    *target = std::move(*list);
  }
  return c;
}

Result<PermissionTable> resolve_capability(std::span<const CommandGroup> groups,
                                           const Capability& capability) {
  for (const auto& p : capability.windows)
    if (!valid_label_pattern(p)) return Error("invalid window label pattern `" + p + "`");
  for (const auto& p : capability.webviews)
    if (!valid_label_pattern(p)) return Error("invalid web-view label pattern `" + p + "`");

  std::vector<Leaf> leaves;
  Expander expander(groups);
  for (const auto& reference : capability.permissions) {
    // Top-level references need an explicit group, since no enclosing set supplies one.
    if (reference.find(':') == std::string::npos)
      return Error("permission `" + reference + "` names no command group");
    if (auto r = expander.expand(reference, nullptr, leaves); !r)
      return Error(r.error()).context("resolving capability " + capability.identifier);
  }

  PermissionTable table;
  // Every leaf of this capability gets a copy of the same grant, so a command reached twice holds
  // two identical grants.
  Grant grant{capability.local, capability.windows, capability.webviews};
  for (const auto& leaf : leaves) {
    auto& target = leaf.allow ? table.allowed : table.denied;
    target[command_key(leaf.group->name, leaf.command)].push_back(grant);
  }
  return table;
}

bool valid_label_pattern(std::string_view pattern) {
  return !pattern.empty() && std::all_of(pattern.begin(), pattern.end(), pattern_char);
}

// Matches by backtracking: after a mismatch that follows a '*', the star is retried so that it
// absorbs one more label character. For pattern "win*-2" against "win-a-2", the star first matches
// nothing, fails at 'a', then widens until it takes "-a". Trailing stars match an empty remainder.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob: '*' any run, '?' one character.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Checks the window and web-view patterns of every grant in both parts; the first invalid pattern
// fails the check and names its command key.
Result<void> check_table(const PermissionTable& table) {
  for (const auto* part : {&table.allowed, &table.denied})
    for (const auto& [key, grants] : *part)
      for (const auto& g : grants)
        for (const auto* patterns : {&g.windows, &g.webviews})
          for (const auto& p : *patterns)
            if (!valid_label_pattern(p))
              return Error("invalid label pattern `" + p + "` for " + key);
  return {};
}

bool allows(const PermissionTable& table, std::string_view key, std::string_view window,
            bool local_origin) {
  auto matches = [&](const auto& part) {
    auto it = part.find(key);
    return it != part.end() &&
           std::any_of(it->second.begin(), it->second.end(),
                       [&](const Grant& g) { return grant_matches(g, window, local_origin); });
  };
  // A key with any matching denied grant is refused even when an allow also matches, and a key
  // missing from allowed is refused as well.
  return !matches(table.denied) && matches(table.allowed);
}

std::string refusal_text(std::string_view key) {
  return "command " + std::string(key) + " is not allowed";
}

}  // namespace kavro::shell
