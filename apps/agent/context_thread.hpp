// The manifest is built on a thread of its own with an 8 MiB stack, joined at
// once; the main thread does nothing else meanwhile.
#pragma once

#include "apps/agent/manifest.hpp"
#include "common/error.hpp"
#include "platform/shell/context.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace kavro::agent {

inline constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024;
inline constexpr std::string_view thread_start_failure_text =
    "unable to create thread with 8MiB stack";
inline constexpr std::string_view context_failure_text =
    "building the generated application context failed";

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
// False when the thread cannot be started (then `body` has not run).
bool run_on_thread(std::size_t stack_bytes, const char* name, const std::function<void()>& body);

// What builds the manifest: generate_context, or a stand-in that fails.
using ContextGenerator = Result<shell::Context> (*)(const shell::AssetRecord&);

// The body of the manifest thread: `generate` over the asset record. A failure,
// returned or thrown (std::bad_alloc when memory is short), is reported on
// standard error and comes back as an error: nothing escapes the thread.
Result<shell::Context> context_thread_main(const shell::AssetRecord& assets,
                                           ContextGenerator generate = generate_context) noexcept;

enum class ContextFailure { thread_not_started, build_failed };

struct ContextOutcome {
  std::optional<shell::Context> context;
  ContextFailure failure = ContextFailure::build_failed;  // when context is empty
};

// The manifest, built by context_thread_main on the 8 MiB thread.
ContextOutcome create_context(const shell::AssetRecord& assets,
                              ContextGenerator generate = generate_context);

// The manifest, or the end of the process: a failure's line on standard
// error and exit status 101.
shell::Context context_or_exit(const shell::AssetRecord& assets,
                               ContextGenerator generate = generate_context);

}  // namespace kavro::agent
