#include "apps/agent/context_thread.hpp"

#include "apps/agent/manifest.hpp"
#include "apps/agent/manifest_data.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <thread>

namespace kavro::agent {
namespace {

TEST(ContextThread, RunsOnAThreadWithAn8MiBStack) {
  std::size_t stack = 0;
  std::thread::id id;
  char name[16] = {};
  ASSERT_TRUE(run_on_thread(context_thread_stack_bytes, "build-context", [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    id = std::this_thread::get_id();
  }));
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_LT(stack, 9u * 1024 * 1024);
  EXPECT_STREQ(name, "build-context");
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(ContextThread, AThreadThatCannotStartRunsNothing) {
  bool ran = false;
  EXPECT_FALSE(run_on_thread(1, "too-small", [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ContextThread, CreatesTheManifest) {
  auto outcome = create_context(embedded_assets());
  ASSERT_TRUE(outcome.context);
  ASSERT_EQ(outcome.context->windows.size(), 1u);
  EXPECT_EQ(outcome.context->windows[0].label, "main");
  EXPECT_EQ(outcome.context->product_name, "Kavro Agent");
}

}  // namespace
}  // namespace kavro::agent
