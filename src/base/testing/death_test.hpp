#pragma once

// Tests that start a fresh copy of their own binary (thread-safe death tests, spawned children)
// and the emulator that a cross build needs to run it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::base::testing {

// The command that runs this test binary in a cross build, word by word (VESK_TEST_EMULATOR);
// empty in a native build.
std::vector<std::string> emulator_command();

// The emulator command as one text, for messages; empty in a native build.
std::string emulator_text();

}  // namespace vesk::base::testing

// Makes the current test's death tests start a fresh copy of the binary, so that the child
// inherits no threads of other tests; skips the test in a cross build, whose binary only the
// emulator can run.
#define VESK_THREADSAFE_DEATH_TESTS()                                                              \
  do {                                                                                             \
    if (const std::string emulator_ = ::vesk::base::testing::emulator_text();                      \
        !emulator_.empty()) {                                                                      \
      GTEST_SKIP() << "a thread-safe death test re-executes this binary, which only " << emulator_ \
                   << " can run";                                                                  \
    }                                                                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                \
  } while (false)
