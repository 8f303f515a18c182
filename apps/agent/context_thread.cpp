/*
 * Runs the context generator on a thread of its own with a larger stack, and turns every failure
 * into a result or a process exit. create_context wraps context_thread_main in run_on_thread and
 * writes the context into an outcome captured by reference. context_or_exit then maps a missing
 * context to one of two lines, depending on whether the thread started.
 */
#include "apps/agent/context_thread.hpp"

#include "platform/shell/start_failure.hpp"

#include <pthread.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kavro::agent {
namespace {

struct ThreadBody {
  const char* name;
  // Points at the caller's function, which outlives the thread because run_on_thread joins before
  // returning.
  const std::function<void()>* body;
};

void* thread_entry(void* arg) {
  auto* t = static_cast<ThreadBody*>(arg);
  // The thread names itself; the result is ignored, so a name the platform refuses does not stop
  // the body.
  pthread_setname_np(pthread_self(), t->name);
  (*t->body)();
  return nullptr;
}

// The platform's report of a failed build, written piece by piece: the
// failure may be a lack of memory.
void report_failure(const std::vector<std::string>& chain) noexcept {
  // Nothing is allocated to write the line, so it still works when the failure was a lack of
  // memory.
  std::fputs("generating the application context", stderr);
  for (const auto& part : chain) {
    std::fputs(": ", stderr);
    std::fwrite(part.data(), 1, part.size(), stderr);
  }
  std::fputc('\n', stderr);
}

Result<shell::Context> thrown_failure(const char* what) noexcept {
  std::fprintf(stderr, "generating the application context: %s\n", what);
  // Constructing the Error copies the text and may itself throw; an empty Error then still signals
  // the failure.
  try {
    return Error(what);
  } catch (...) {
    return Error();  // reported already; the text is not needed further
  }
}

}  // namespace

bool run_on_thread(std::size_t stack_bytes, const char* name, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  // t lives on this function's stack; the join below keeps it valid for the whole life of the
  // thread.
  ThreadBody t{name, &body};
  ok = ok && pthread_create(&thread, &attr, thread_entry, &t) == 0;
  pthread_attr_destroy(&attr);
  // Joined only when the thread was created, which blocks the calling thread until the body ends.
  if (ok) pthread_join(thread, nullptr);
  return ok;
}

Result<shell::Context> context_thread_main(const shell::AssetRecord& assets,
                                           ContextGenerator generate) noexcept {
  // An exception leaving the thread would end the process by std::terminate,
  // past the start-up failure rule.
  try {
    auto context = generate(assets);
    if (!context) report_failure(context.error().chain());
    return context;
  } catch (const std::exception& e) {
    return thrown_failure(e.what());
  } catch (...) {
    return thrown_failure("an exception of unknown type");
  }
}

ContextOutcome create_context(const shell::AssetRecord& assets, ContextGenerator generate) {
  ContextOutcome outcome;
  // A thread that ran but produced no context leaves failure at its default, build_failed.
  bool started = run_on_thread(context_thread_stack_bytes, "build-context", [&] {
    auto context = context_thread_main(assets, generate);
    if (context) outcome.context = std::move(*context);
  });
  if (!started) outcome.failure = ContextFailure::thread_not_started;
  return outcome;
}

shell::Context context_or_exit(const shell::AssetRecord& assets, ContextGenerator generate) {
  auto outcome = create_context(assets, generate);
  if (!outcome.context)
    shell::exit_with_line(outcome.failure == ContextFailure::thread_not_started
                              ? thread_start_failure_text
                              : context_failure_text);
  return std::move(*outcome.context);
}

}  // namespace kavro::agent
