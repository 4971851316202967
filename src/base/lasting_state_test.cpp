/*
 * Drives the state through invented times, checking that a key's age and its single escalation
 * survive re-entry and begin anew on a key change or restart.
 */
#include "base/lasting_state.hpp"

#include <gtest/gtest.h>

namespace vesk::base {
namespace {

using namespace std::chrono_literals;

TEST(LastingState, EscalatesEachStateOnceAfterItsTime) {
  const LastingState::Clock::time_point t0{};
  LastingState state;
  EXPECT_FALSE(state.escalation_due(t0 + 1h, 1min)) << "nothing entered yet";

  EXPECT_TRUE(state.enter("pending", t0));
  EXPECT_FALSE(state.enter("pending", t0 + 30s)) << "the same key keeps its age";
  EXPECT_FALSE(state.escalation_due(t0 + 59s, 1min));
  // The answer is the whole age since t0, so entering the same key at 30s did not reset it.
  EXPECT_EQ(state.escalation_due(t0 + 61s, 1min), 61s);
  EXPECT_FALSE(state.escalation_due(t0 + 10min, 1min)) << "one turn per state";

  EXPECT_TRUE(state.enter("err", t0 + 11min));
  EXPECT_EQ(state.key(), "err");
  // An age of exactly the limit is already due; only a shorter one is refused.
  EXPECT_EQ(state.escalation_due(t0 + 12min, 1min), 1min);

  state.restart(t0 + 20min);
  EXPECT_FALSE(state.escalation_due(t0 + 20min + 59s, 1min));
  EXPECT_EQ(state.escalation_due(t0 + 21min, 1min), 1min) << "a restart gives a new turn";
}

TEST(LastingState, AnEmptyKeyIsAStateToo) {
  LastingState state;
  EXPECT_FALSE(state.started());
  EXPECT_TRUE(state.enter("", {}));
  EXPECT_TRUE(state.started());
  EXPECT_FALSE(state.enter("", {}));
}

}  // namespace
}  // namespace vesk::base
