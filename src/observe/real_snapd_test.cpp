// The observer against the real snapd that tests/snapd/run-in-snapd-ns starts in a namespace of
// its own: a fresh, seeded classic system that has no serial and cannot reach a store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "base/testing/buffer_writer.hpp"
#include "observe/narration.hpp"
#include "observe/observer.hpp"
#include "observe/testing/scripted_snapd.hpp"

namespace vesk::observe {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class RealSnapd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* real = std::getenv("VESK_REAL_SNAPD");  // NOLINT(concurrency-mt-unsafe)
    if (real == nullptr || std::string_view(real) != "1") {
      GTEST_SKIP() << "run through tests/snapd/run-in-snapd-ns";
    }
  }
  base::testing::BufferWriter out_;
  // The observer as the flows make it, on the default socket, with a short interval.
  Observer observer_ = New(api::NewClient(), {WithInterval(20ms), WithOutput(out_)});
};

TEST_F(RealSnapd, SeededDeviceIsToldOnceAndThenNothingWhileItStays) {
  const auto seen = traceRun(observer_, out_, after(10)).observations;
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0].lines,
            stamped(seen[0].snapshot, {"[T] Snapd has installed initial applications"}));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].lines, std::vector<std::string>{}) << i;
    EXPECT_EQ(stateSignature(seen[i].snapshot), "reachable|seeded|no-serial");
  }
  // The flows' first wait ends at once on a seeded device.
  const auto [snapshot, err] = observer_.RunUntil(base::Context::background(), Seeded);
  EXPECT_FALSE(err);
  EXPECT_TRUE(snapshot.IsSeeded());
}

TEST_F(RealSnapd, WaitForASerialEscalatesWithADiagnostic) {
  observer_.EscalateAfter = 0ns;
  const auto seen = traceRun(observer_, out_, after(2)).observations;
  // A fresh snapd runs nothing and has failed nothing: its seed change is done.
  EXPECT_EQ(
      seen[1].lines,
      stamped(seen[1].snapshot,
              {"[T] Still registering after 0s, diagnostic follows:",
               "  (no in-progress changes and no recent failures; check `journalctl -u snapd`)"}));
}

}  // namespace
}  // namespace vesk::observe
