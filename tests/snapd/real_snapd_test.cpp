// The snapd client against the real daemon, which run-in-snapd-ns starts in a namespace of its
// own: a fresh, seeded, unregistered classic system without the store endpoints of a device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "api/client.hpp"

namespace vesk::api {
namespace {

using namespace std::chrono_literals;

// Tests skip themselves unless VESK_REAL_SNAPD is exactly "1", so an ordinary run never needs the
// daemon. A skip in SetUp also keeps the test body from running.
class RealSnapd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A string_view must not be built from a null pointer, so an unset variable is turned into ""
    // first.
    if (std::string_view(std::getenv("VESK_REAL_SNAPD") != nullptr ? std::getenv("VESK_REAL_SNAPD")
                                                                   : "") != "1") {
      GTEST_SKIP() << "run through tests/snapd/run-in-snapd-ns";
    }
  }
  // The client as the program makes it: default socket, default limit.
  std::shared_ptr<Client> client = NewClient();
  // gtest builds the fixture anew for each test, so the 20 seconds start there and are shared by
  // all calls of one test.
  base::Context ctx = base::with_timeout(base::Context::background(), 20s).ctx;
};

TEST_F(RealSnapd, SystemInfoAndSeeding) {
  auto info = client->GetSystemInfo(ctx);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Series, "16");
  EXPECT_FALSE(info->Version.empty());
  EXPECT_TRUE(info->OnClassic);
  EXPECT_FALSE(info->Managed);
  EXPECT_FALSE(info->BuildID.empty());
  EXPECT_FALSE(info->Confinement.empty());

  auto seeded = client->IsSeeded(ctx);
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_TRUE(*seeded);
}

TEST_F(RealSnapd, NoSerialYet) {
  auto serial = client->GetSerialAssertion(ctx);
  ASSERT_FALSE(serial);
  // Matched by error identity, not by text, so a transport failure does not pass as a missing
  // serial.
  EXPECT_TRUE(base::is(serial.error(), ErrNoSerial)) << serial.error().message();
}

TEST_F(RealSnapd, SeedChangeWithItsTasks) {
  auto ready = client->GetChanges(ctx, "ready");
  ASSERT_TRUE(ready) << ready.error().message();
  const auto seed = std::ranges::find(*ready, "seed", &Change::Kind);
  // The iterator points into the list held by `ready`, and must be known not to be its end before
  // the lines below dereference it.
  ASSERT_NE(seed, ready->end());
  EXPECT_TRUE(seed->Ready);
  EXPECT_EQ(seed->Status, "Done");
  EXPECT_FALSE(seed->SpawnTime.is_zero());
  // "Not before" rather than "after", so equal times pass.
  EXPECT_FALSE(seed->ReadyTime.before(seed->SpawnTime));
  ASSERT_FALSE(seed->Tasks.empty());
  // snapd writes nanosecond times; a whole number of microseconds in every one is no accident.
  const bool nanosecond_digits = std::ranges::any_of(seed->Tasks, [](const Task& t) {
    // One time with digits below the microsecond is enough: 123456789 % 1000 = 789 shows they
    // survived parsing, while 123456000 gives 0.
    return t.SpawnTime.nanos() % 1000 != 0 || t.ReadyTime.nanos() % 1000 != 0;
  });
  EXPECT_TRUE(nanosecond_digits);
  for (const Task& t : seed->Tasks) {
    EXPECT_FALSE(t.ID.empty());
    EXPECT_FALSE(t.Summary.empty());
    EXPECT_FALSE(t.SpawnTime.is_zero());
  }

  // Fetches the same change by its ID, so that the single answer and the list entry must agree on
  // kind, task count and start time.
  auto one = client->GetChange(ctx, seed->ID);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ((*one)->Kind, "seed");
  EXPECT_EQ((*one)->Tasks.size(), seed->Tasks.size());
  EXPECT_TRUE((*one)->SpawnTime.equal(seed->SpawnTime));

  auto running = client->GetChanges(ctx, "in-progress");
  ASSERT_TRUE(running) << running.error().message();
  // Holds for an empty list too, so the test does not depend on a change being under way.
  EXPECT_TRUE(std::ranges::none_of(*running, [](const Change& c) { return c.Ready; }));
}

TEST_F(RealSnapd, Warnings) {
  auto warnings = client->GetWarnings(ctx);
  ASSERT_TRUE(warnings) << warnings.error().message();
  // With no warnings the loop checks nothing, and the test shows only that the call succeeds.
  for (const Warning& w : *warnings) EXPECT_FALSE(w.Message.empty());
}

TEST_F(RealSnapd, DeviceEndpointsAreMissingHere) {
  auto url = client->GetStoreURL(ctx);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "snapd: not found (status 404)");

  auto posted = client->PostRegistrationData(
      ctx, {.Hardware = nlohmann::ordered_json{{"cpu", nlohmann::ordered_json::object()}},
            .CollectedAt = "2025-01-02T03:04:05Z"});
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().message(), "snapd: not found (status 404)");

  auto forgot = client->ForgetRegistrationData(ctx);
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error().message(), "snapd: not found (status 404)");
}

TEST_F(RealSnapd, UnknownChangeIsAnErrorAnswer) {
  auto missing = client->GetChange(ctx, "999999");
  ASSERT_FALSE(missing);
  // The status is 404 as for the missing endpoints above, but the message differs: an unknown
  // change must not read as "not found".
  EXPECT_EQ(missing.error().message(), "snapd: unexpected response type=error status=404");
}

}  // namespace
}  // namespace vesk::api
