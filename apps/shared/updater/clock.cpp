/*
 * Converts system clock time points to whole Unix seconds, clamping times before 1970 to 0.
 */
#include "apps/shared/updater/clock.hpp"

namespace kavro::updater {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return since < 0 ? 0 : since;
}

std::int64_t system_seconds() {
  return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace kavro::updater
