#include "apps/agent/context_thread.hpp"

#include "apps/agent/manifest.hpp"

#include <pthread.h>

#include <cstdio>
#include <string>

namespace kavro::agent {
namespace {

struct ThreadBody {
  const char* name;
  const std::function<void()>* body;
};

void* thread_entry(void* arg) {
  auto* t = static_cast<ThreadBody*>(arg);
  pthread_setname_np(pthread_self(), t->name);
  (*t->body)();
  return nullptr;
}

}  // namespace

bool run_on_thread(std::size_t stack_bytes, const char* name, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  ThreadBody t{name, &body};
  ok = ok && pthread_create(&thread, &attr, thread_entry, &t) == 0;
  pthread_attr_destroy(&attr);
  if (ok) pthread_join(thread, nullptr);
  return ok;
}

Result<shell::Context> context_thread_main(const shell::AssetRecord& assets) {
  auto context = generate_context(assets);
  if (!context) {
    auto line = "generating the application context: " + context.error().render() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return context;
}

ContextOutcome create_context(const shell::AssetRecord& assets) {
  ContextOutcome outcome;
  bool started = run_on_thread(context_thread_stack_bytes, "build-context", [&] {
    auto context = context_thread_main(assets);
    if (context) outcome.context = std::move(*context);
  });
  if (!started) outcome.failure = ContextFailure::thread_not_started;
  return outcome;
}

}  // namespace kavro::agent
