/*
 * Exercises errors as values: identity through wrapping, and early return through VESK_TRY. Source
 * hands out a value or a failure and counts its calls, and doubled chains its two methods. The
 * count therefore shows both repeated evaluation and how far doubled got.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vesk::base {
namespace {

TEST(Error, WrapKeepsCauseReachableByIdentity) {
  const Error sentinel("snapd: no serial assertion yet");
  // Equal text but a separate construction, hence another identity: is() must not match it.
  const Error same_text("snapd: no serial assertion yet");
  const Error wrapped = Error::wrap("outer: ", Error::wrap("inner: ", sentinel));
  EXPECT_EQ(wrapped.message(), "outer: inner: snapd: no serial assertion yet");
  EXPECT_TRUE(is(wrapped, sentinel));
  EXPECT_FALSE(is(wrapped, same_text));
  // The search runs from an error to its causes, and sentinel has none.
  EXPECT_FALSE(is(sentinel, wrapped));
  const Error copy = sentinel;
  EXPECT_TRUE(is(copy, sentinel));
}

const Error kBroken("broken");

// Each call counts itself, so that a test sees how often VESK_TRY evaluated its operand.
struct Source {
  int calls = 0;
  bool fails = false;

  Result<std::unique_ptr<int>> make(int value) {
    ++calls;
    if (fails) return fail_wrap("make: ", kBroken);
    return std::make_unique<int>(value);
  }
  Status check() {
    ++calls;
    if (fails) return std::unexpected(kBroken);
    return {};
  }
};

Result<int> doubled(Source& source, int value) {
  const std::unique_ptr<int> made = VESK_TRY(source.make(value));  // move-only: moved out
  VESK_TRY(source.check());
  return *made * 2;
}

TEST(Try, YieldsTheValueOrReturnsTheErrorAtOnce) {
  Source working;
  EXPECT_EQ(doubled(working, 21), 42);
  EXPECT_EQ(working.calls, 2);  // each operand evaluated once

  Source failing{.fails = true};
  const Result<int> failed = doubled(failing, 21);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "make: broken");
  EXPECT_TRUE(is(failed.error(), kBroken));
  // Only make ran; reaching check would have made it 2.
  EXPECT_EQ(failing.calls, 1);  // nothing after the failure ran
}

TEST(Try, LeavesANamedResultAsItWas) {
  // The return type is spelled out because the macro returns std::unexpected while the last line
  // returns a char, which deduction cannot reconcile.
  const auto first_of = [](Result<std::string>& named) -> Result<char> {
    // A named operand is an lvalue, so the macro's forward copies the string instead of moving it
    // out.
    const std::string copy = VESK_TRY(named);
    return copy.front();
  };
  Result<std::string> text = std::string("text");
  EXPECT_EQ(first_of(text), 't');
  EXPECT_EQ(*text, "text");
  Result<std::string> failed = std::unexpected(kBroken);
  EXPECT_TRUE(is(first_of(failed).error(), kBroken));
}

}  // namespace
}  // namespace vesk::base
