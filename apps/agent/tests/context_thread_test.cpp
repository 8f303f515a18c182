/*
 * Tests the code that builds the application context on a thread of its own. run_on_thread must
 * run a callable on a new, named thread with the requested stack, and must return false without
 * running it when the thread cannot start. create_context builds the manifest from the embedded
 * assets. context_or_exit ends the process with status 101 after printing the failure.
 * context_thread_main turns a thrown exception into an Error and prints it to stderr.
 */
#include "apps/agent/context_thread.hpp"

#include "apps/agent/manifest.hpp"
#include "apps/agent/manifest_data.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace kavro::agent {
namespace {

TEST(ContextThread, RunsOnAThreadWithAn8MiBStack) {
  std::size_t stack = 0;
  std::thread::id id;
  // pthread names hold at most 16 bytes with the terminator, so this buffer fits any name;
  // "build-context" is 13 characters long.
  char name[16] = {};
  ASSERT_TRUE(run_on_thread(context_thread_stack_bytes, "build-context", [&] {
    // The stack size is read inside the callable because pthread_getattr_np describes the thread
    // that calls it.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    id = std::this_thread::get_id();
  }));
  // The range from 8 MiB up to, but not including, 9 MiB accepts a size the platform has rounded
  // up, while still rejecting a stack that was never set.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_LT(stack, 9u * 1024 * 1024);
  EXPECT_STREQ(name, "build-context");
  // A different id proves that the callable ran on a new thread and not inline on the caller.
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(ContextThread, AThreadThatCannotStartRunsNothing) {
  bool ran = false;
  // No thread can start with a 1-byte stack; ran staying false shows the callable is not run some
  // other way instead.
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

// Each way the manifest thread can fail ends the program by the start-up
// failure rule, never by std::terminate.
TEST(ContextThread, AFailureOfTheBuildEndsTheProgramWithStatus101) {
  // The threadsafe style starts the death-test child by running the binary afresh rather than by a
  // bare fork, which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    ContextGenerator generate;
    const char* report;  // the platform's report before our line
  } cases[] = {
      {"returned",
       [](const shell::AssetRecord&) -> Result<shell::Context> {
         return Error("not a semantic version").context("parsing the version");
       },
       "parsing the version: not a semantic version"},
      {"out of memory",
       [](const shell::AssetRecord&) -> Result<shell::Context> { throw std::bad_alloc(); },
       "std::bad_alloc"},
      {"thrown",
       [](const shell::AssetRecord&) -> Result<shell::Context> {
         throw std::runtime_error("the icon resource is damaged");
       },
       "the icon resource is damaged"},
      {"thrown, of no standard type",
       [](const shell::AssetRecord&) -> Result<shell::Context> { throw 42; },
       "an exception of unknown type"},
  };
  const auto assets = embedded_assets();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EXIT matches stderr as a regular expression; the trailing $ requires that nothing
    // follows the failure text.
    const std::string expected = std::string("generating the application context: ") + c.report +
                                 "\n" + std::string(context_failure_text) + "\n$";
    EXPECT_EXIT(context_or_exit(assets, c.generate), testing::ExitedWithCode(101), expected);
  }
}

TEST(ContextThread, AThrownFailureComesBackAsAnError) {
  // Capture starts before the call so that the line it prints is caught.
  testing::internal::CaptureStderr();
  auto context = context_thread_main(
      embedded_assets(),
      [](const shell::AssetRecord&) -> Result<shell::Context> { throw std::bad_alloc(); });
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(context);
  // The Error carries only the exception's text, while stderr gets the same text behind the
  // "generating the application context: " prefix.
  EXPECT_EQ(context.error().render(), "std::bad_alloc");
  EXPECT_EQ(err, "generating the application context: std::bad_alloc\n");
}

}  // namespace
}  // namespace kavro::agent
