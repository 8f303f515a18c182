/*
 * Checks that Error renders its context chain outermost first and that Result holds either a value
 * or an Error.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(Error, RendersChainOutermostFirst) {
  // context wraps the first error, so the chain holds two entries and message() gives only the
  // outer one.
  auto e = Error("IO error: connection refused").context("connecting to wss://h/ws/agent");
  EXPECT_EQ(e.render(), "connecting to wss://h/ws/agent: IO error: connection refused");
  EXPECT_EQ(e.message(), "connecting to wss://h/ws/agent");
  EXPECT_EQ(e.chain().size(), 2u);
}

TEST(Error, ResultCarriesValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error("no");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(), "no");
  EXPECT_THROW((void)bad.value(), std::runtime_error);
}

}  // namespace
}  // namespace kavro
