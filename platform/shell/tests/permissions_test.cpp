/*
 * Tests how capabilities become a permission table: permission names derived from commands, sets
 * expanded within and across groups, deny entries, window label patterns, and allows, which needs
 * a matching key, window label and flag. The last test loads the shell's real group files and
 * checks their counts.
 */
#include "platform/shell/permissions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kavro::shell {
namespace {

// Builds a group from its name, its offered commands and its named permission sets.
CommandGroup group(std::string name, std::vector<std::string> commands,
                   std::map<std::string, std::vector<std::string>> sets = {}) {
  return {std::move(name), std::move(commands), std::move(sets)};
}

// Every capability here has identifier "test" and, unless told otherwise, the window pattern main.
Capability capability(std::vector<std::string> permissions,
                      std::vector<std::string> windows = {"main"}) {
  return {"test", "", true, std::move(windows), {}, std::move(permissions)};
}

TEST(Permissions, PermissionNamesFollowTheCommand) {
  // Underscores become hyphens after allow- or deny-. The table key joins group and command with a
  // bar.
  EXPECT_EQ(allow_permission("set_fullscreen"), "allow-set-fullscreen");
  EXPECT_EQ(deny_permission("is_fullscreen"), "deny-is-fullscreen");
  EXPECT_EQ(command_key("window", "set_title"), "window|set_title");
}

TEST(Permissions, SetsExpandRecursivelyAndDuplicatesAreKept) {
  std::vector<CommandGroup> groups{
      group("win", {"a", "b", "c"},
            {{"default", {"allow-a", "queries"}}, {"queries", {"allow-b", "other:allow-x"}}}),
      group("other", {"x", "y"})};
  // win:default expands to allow-a and the set queries, which adds allow-b and the other group's
  // allow-x. Entries without a group prefix stay in the set's own group.
  auto table = resolve_capability(groups, capability({"win:default", "win:allow-b"}));
  ASSERT_TRUE(table) << table.error().render();
  ASSERT_EQ(table->allowed.size(), 3u);
  EXPECT_EQ(table->allowed.at("win|a").size(), 1u);
  EXPECT_EQ(table->allowed.at("win|b").size(), 2u);  // from the set and on its own
  EXPECT_EQ(table->allowed.at("other|x").size(), 1u);
  EXPECT_FALSE(table->allowed.contains("win|c"));
  EXPECT_TRUE(table->denied.empty());
  const Grant expected{true, {"main"}, {}};
  // Each grant carries the capability's window patterns.
  EXPECT_EQ(table->allowed.at("win|b")[0], expected);
}

TEST(Permissions, DenyingPermissionsFillTheDeniedTable) {
  std::vector<CommandGroup> groups{group("win", {"a"}, {{"default", {"allow-a"}}})};
  auto table = resolve_capability(groups, capability({"win:default", "win:deny-a"}));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->denied.size(), 1u);
  // The deny wins, although win:default allows a.
  EXPECT_FALSE(allows(*table, "win|a", "main", true));
}

TEST(Permissions, ResolutionFailures) {
  std::vector<CommandGroup> groups{
      group("win", {"a"}, {{"loop", {"allow-a", "loop"}}, {"default", {"allow-a"}}})};
  struct Case {
    Capability capability;
    std::string fragment;
  };
  // A bare set name fails because it names no group, and a set containing itself is refused.
  // Window patterns are validated during resolution.
  std::vector<Case> cases{
      {capability({"win:allow-zzz"}), "unknown permission `win:allow-zzz`"},
      {capability({"nope:default"}), "unknown permission `nope:default`"},
      {capability({"default"}), "names no command group"},
      {capability({"win:loop"}), "includes itself"},
      {capability({"win:default"}, {"ma in"}), "invalid window label pattern `ma in`"},
      {capability({"win:default"}, {""}), "invalid window label pattern"},
  };
  for (const auto& c : cases) {
    auto table = resolve_capability(groups, c.capability);
    ASSERT_FALSE(table) << c.fragment;
    EXPECT_NE(table.error().render().find(c.fragment), std::string::npos) << table.error().render();
  }
}

TEST(Permissions, LabelPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // * matches any run, including an empty one, and ? matches exactly one character. The whole
  // label must match, so main does not match main2. An empty pattern matches an empty label,
  // though valid_label_pattern refuses it.
  for (auto c : std::initializer_list<Case>{{"main", "main", true},
                                            {"main", "main2", false},
                                            {"main", "mai", false},
                                            {"*", "anything", true},
                                            {"m*n", "main", true},
                                            {"m*n", "mainx", false},
                                            {"ma?n", "main", true},
                                            {"ma?n", "man", false},
                                            {"*-*", "a-b-c", true},
                                            {"", "", true}}) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " " << c.label;
  }
  EXPECT_TRUE(valid_label_pattern("main"));
  // Hyphens, slashes, colons, underscores and both wildcards are accepted; spaces and dots are
  // not.
  EXPECT_TRUE(valid_label_pattern("tab-*/x:y_z?"));
  EXPECT_FALSE(valid_label_pattern(""));
  EXPECT_FALSE(valid_label_pattern("a b"));
  EXPECT_FALSE(valid_label_pattern("a.b"));
}

TEST(Permissions, CheckNeedsKeyWindowAndOrigin) {
  PermissionTable table;
  table.allowed["window|is_fullscreen"] = {Grant{true, {"main"}, {}}};
  EXPECT_TRUE(allows(table, "window|is_fullscreen", "main", true));
  EXPECT_FALSE(allows(table, "window|is_fullscreen", "other", true));
  // Same key and window, but with false as the last argument the call is refused.
  EXPECT_FALSE(allows(table, "window|is_fullscreen", "main", false));
  EXPECT_FALSE(allows(table, "window|set_title", "main", true));
  EXPECT_EQ(refusal_text("window|set_title"), "command window|set_title is not allowed");
  table.allowed["window|bad"] = {Grant{true, {"not valid"}, {}}};
  // check_table rejects a table that holds a grant with an invalid window pattern.
  EXPECT_FALSE(check_table(table));
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shell's own command groups: what each offers and what its default set holds.
TEST(Permissions, ShellCommandGroups) {
  // Each pair gives the number of commands the group's file offers, then how many keys its default
  // set allows.
  std::map<std::string, std::pair<std::size_t, std::size_t>> expected{
      {"app", {16, 8}},     {"event", {4, 4}},     {"image", {5, 5}},  {"menu", {22, 22}},
      {"path", {8, 8}},     {"resources", {1, 1}}, {"tray", {12, 12}}, {"webview", {18, 4}},
      {"window", {79, 28}}, {"updater", {4, 4}}};
  std::vector<CommandGroup> groups;
  // Every file in the directory must parse as a group, and there must be exactly these ten.
  for (const auto& entry : std::filesystem::directory_iterator(KAVRO_SHELL_GROUPS_DIR)) {
    auto g = command_group_from_json(read(entry.path()));
    ASSERT_TRUE(g) << entry.path() << ": " << g.error().render();
    groups.push_back(std::move(*g));
  }
  ASSERT_EQ(groups.size(), expected.size());
  std::size_t offered = 0;
  for (const auto& g : groups) {
    ASSERT_TRUE(expected.contains(g.name)) << g.name;
    EXPECT_EQ(g.commands.size(), expected[g.name].first) << g.name;
    offered += g.commands.size();
    auto table = resolve_capability(groups, capability({g.name + ":default"}));
    ASSERT_TRUE(table) << table.error().render();
    EXPECT_EQ(table->allowed.size(), expected[g.name].second) << g.name;
  }
  // The offered counts above sum to 169.
  EXPECT_EQ(offered, 169u);
}

}  // namespace
}  // namespace kavro::shell
