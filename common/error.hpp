// Error values that carry a chain of context messages, outermost first.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavro {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps the error in an outer context: "connecting to wss://…" over the cause.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }

  // The messages joined by ": ".
  std::string render() const {
    std::string out;
    for (const auto& m : chain_) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = boost::system::result<T, Error>;

// Lets Result<T>::value() report a missing value; callers normally test first.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.render());
}

}  // namespace kavro
