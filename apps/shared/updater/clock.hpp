// The updater's clock: whole seconds since 1970-01-01 UTC, 0 before then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kavro::updater {

using Clock = std::function<std::int64_t()>;

// The fraction is dropped; times before 1970 give 0.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// The system time, read afresh at every call.
std::int64_t system_seconds();

}  // namespace kavro::updater
