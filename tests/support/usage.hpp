// The command line of a test tool, as a person types it by hand: --help (or
// -h) prints the usage and ends with 0; a mistake is told in one sentence,
// "<program>: <problem>", followed by the usage, and ends with 2.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::test {

struct Usage {
  std::string_view program;  // "kavro-update-server"
  std::string_view text;     // "usage: kavro-update-server ...", one option a line

  static bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

  [[noreturn]] void help() const {
    std::cout << text << std::flush;
    std::exit(0);
  }

  [[noreturn]] void refuse(const std::string& problem) const {
    std::cerr << program << ": " << problem << "\n" << text << std::flush;
    std::exit(2);
  }

  // The arguments of a command that takes no option but --help: the first
  // `required` of `names` (as the usage calls them) must be given, the others
  // may; none may be empty.
  std::vector<std::string> words(int argc, char** argv,
                                 std::initializer_list<std::string_view> names,
                                 std::size_t required) const {
    for (int i = 1; i < argc; ++i)
      if (is_help(argv[i])) help();
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg.size() > 1 && arg.front() == '-') refuse("unknown option " + arg);
      if (words.size() == names.size()) refuse("unexpected argument " + arg);
      words.push_back(arg);
    }
    if (words.size() < required) refuse(std::string(names.begin()[words.size()]) + " is missing");
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i].empty()) refuse(std::string(names.begin()[i]) + " is empty");
    return words;
  }

  // The whole of `value` as a number from `low` to `high`, or refused:
  // "<what> needs a number from <low> to <high>, not "<value>"".
  int number(std::string_view what, const std::string& value, int low, int high) const {
    int n = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (error != std::errc{} || end != value.data() + value.size() || n < low || n > high)
      refuse(std::string(what) + " needs a number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not \"" + value + "\"");
    return n;
  }
};

}  // namespace kavro::test
