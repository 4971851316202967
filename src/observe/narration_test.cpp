/*
 * Checks how snapshots become states and how states become lines. stateSignature is called
 * directly on hand-made snapshots; the other tests play a script of snapd states to a real
 * observer, one observation per state, and compare the lines of each observation with those
 * wanted. Because the whole path is used, they also cover how a failed query is folded into the
 * snapshot and in which order warnings and narration are printed.
 */
#include "observe/narration.hpp"

#include <gtest/gtest.h>

#include "base/testing/buffer_writer.hpp"
#include "observe/testing/scripted_snapd.hpp"

namespace vesk::observe {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(StateSignature, SaysReachabilitySeedingAndSerial) {
  // An empty number leaves the header out, which gives an assertion that exists but names no
  // serial.
  auto serial = [](const std::string& number) {
    api::SerialAssertion a;
    if (!number.empty()) a.Headers["serial"] = number;
    return std::make_shared<const api::SerialAssertion>(a);
  };
  // The unreachable case sets the other fields as well, to show that they are ignored then. The
  // last case shows that the presence of an assertion, not of its header, separates "serial:" from
  // "no-serial".
  const struct {
    bool reachable;
    bool seeded;
    std::shared_ptr<const api::SerialAssertion> serial;
    std::string want;
  } cases[] = {
      {false, true, serial("S1"), "unreachable"},  // what a failed snapshot never holds
      {true, false, nullptr, "reachable|seeding|no-serial"},
      {true, true, nullptr, "reachable|seeded|no-serial"},
      {true, false, serial("S1"), "reachable|seeding|serial:S1"},
      {true, true, serial("S1"), "reachable|seeded|serial:S1"},
      {true, true, serial(""), "reachable|seeded|serial:"},  // assertion without a serial header
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.SnapdReachable = c.reachable;
    s.SnapdError = c.reachable ? "" : "down";
    s.Seeded = c.seeded;
    s.Serial = c.serial;
    s.Warnings = {api::Warning{"w", {}, {}}};  // never part of the state
    EXPECT_EQ(stateSignature(s), c.want);
  }
}

// Runs an observer against a snapd that plays `script`, one observation per state.
std::vector<Observation> observeScript(const std::vector<SnapdState>& script) {
  const ScriptedSnapd snapd(script);
  base::testing::BufferWriter out;
  Observer observer = New(snapd.client(), {WithInterval(1ms), WithOutput(out)});
  // The run stops after as many observations as there are states, so the result has one entry per
  // state, in script order.
  return traceRun(observer, out, after(script.size())).observations;
}

// On a first observation seeding is always told when snapd answers, and a serial adds a second
// line that says "already registered", unlike the wording used for a later change.
TEST(Narration, FirstObservationTellsTheStartingState) {
  const struct {
    const char* name;
    SnapdState state;
    std::vector<std::string> want;
  } cases[] = {
      {"unreachable", unreachable(), {"[T] Cannot reach Snapd yet, retrying..."}},
      {"seeding", seeding(), {"[T] Snapd is installing initial applications..."}},
      {"seeded", seeded(), {"[T] Snapd has installed initial applications"}},
      {"seeded and registered",
       registered("R-1"),
       {"[T] Snapd has installed initial applications",
        "[T] Device already registered (OS-Serial: R-1)"}},
      {"registered while seeding",
       registered("R-1", false),
       {"[T] Snapd is installing initial applications...",
        "[T] Device already registered (OS-Serial: R-1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = observeScript({c.state});
    // Fatal, because the next line indexes the vector.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].lines, stamped(seen[0].snapshot, c.want));
  }
}

// A failed query never ends the observation: failing seeding reads as not seeded and failing
// warnings as none, while the serial is still taken. Only a failed first query makes snapd
// unreachable and leaves the rest unset.
TEST(Narration, SnapshotFoldsEveryFailureIntoItsFields) {
  SnapdState broken = seeded();
  broken.seedingFailure = api::testing::errorAnswer(500, "boom");
  broken.serial = "R-1";
  broken.warnings = "{}";  // not a list: the query fails
  const auto reachable = observeScript({broken}).at(0).snapshot;
  EXPECT_TRUE(reachable.SnapdReachable);
  EXPECT_EQ(reachable.SnapdError, "");
  EXPECT_FALSE(reachable.Seeded);
  ASSERT_TRUE(reachable.IsRegistered());
  EXPECT_EQ(reachable.Serial->Serial(), "R-1");
  EXPECT_TRUE(reachable.Warnings.empty());

  const auto lost = observeScript({unreachable()}).at(0).snapshot;
  EXPECT_FALSE(lost.SnapdReachable);
  // The error is kept in the snapshot for the escalation to quote; the narration line for a lost
  // connection does not contain it.
  EXPECT_EQ(lost.SnapdError, "snapd: unexpected response type=error status=503");
  EXPECT_FALSE(lost.IsSeeded());
  EXPECT_FALSE(lost.IsRegistered());
}

// Some cases want no lines for two different reasons. Another error text leaves the signature
// equal, so there is no transition; another serial number, or a vanished serial, does change the
// signature, but has no line of its own. An unreachable snapshot remembers neither seeding nor
// serial, so both are told again once the connection is back.
TEST(Narration, EachChangeOfStateIsToldOnce) {
  SnapdState seeding_fails = seeded();
  seeding_fails.seedingFailure = api::testing::errorAnswer(500, "boom");
  // Each case plays states one observation each; `want` holds the lines of every observation
  // after the first.
  const struct {
    const char* name;
    std::vector<SnapdState> script;
    std::vector<std::vector<std::string>> want;
  } cases[] = {
      {"seeding done", {seeding(), seeded()}, {{"[T] Snapd has installed initial applications"}}},
      {"no longer seeded", {seeded(), seeding()}, {{"[T] Snapd reports it is no longer ready"}}},
      {"seeding query fails after seeding",
       {seeded(), seeding_fails},
       {{"[T] Snapd reports it is no longer ready"}}},
      {"registered", {seeded(), registered("R-1")}, {{"[T] Device registered (OS-Serial: R-1)"}}},
      {"seeded and registered at once",
       {seeding(), registered("R-1")},
       {{"[T] Snapd has installed initial applications",
         "[T] Device registered (OS-Serial: R-1)"}}},
      {"assertion without serial header",
       {seeded(), registered("")},
       {{"[T] Device registered (OS-Serial: )"}}},
      {"unchanged", {seeded(), seeded(), seeded()}, {{}, {}}},
      {"unreachable with another error", {unreachable("a"), unreachable("b")}, {{}}},
      {"serial changes its number", {registered("R-1"), registered("R-2")}, {{}}},
      {"serial vanishes and comes back",
       {registered("R-1"), seeded(), registered("R-1")},
       {{}, {"[T] Device registered (OS-Serial: R-1)"}}},
      {"lost and restored while seeding",
       {seeding(), unreachable(), seeding()},
       {{"[T] Lost connection to Snapd, retrying..."}, {"[T] Connection to Snapd restored"}}},
      {"lost and restored on a seeded, registered device",
       {registered("R-1"), unreachable(), registered("R-1")},
       {{"[T] Lost connection to Snapd, retrying..."},
        {"[T] Connection to Snapd restored", "[T] Snapd has installed initial applications",
         "[T] Device registered (OS-Serial: R-1)"}}},
      {"restored into another state",
       {unreachable(), seeding()},
       {{"[T] Connection to Snapd restored"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = observeScript(c.script);
    // The first observation has no entry in `want`, hence the one extra here and the shifted index
    // below.
    ASSERT_EQ(seen.size(), c.want.size() + 1);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(seen[i + 1].lines, stamped(seen[i + 1].snapshot, c.want[i]))
          << "observation " << i + 2;
    }
  }
}

// The warning is printed while the snapshot is taken, before the observer compares states. It is
// not remembered, so the second failing observation prints it again although its state is
// unchanged.
TEST(Narration, UnexpectedSerialFailureIsWarnedBeforeTheNarration) {
  SnapdState failing = registered("R-1");
  failing.serialFailure = api::testing::errorAnswer(500, "boom");
  const auto seen = observeScript({seeding(), failing, failing, registered("R-1")});
  ASSERT_EQ(seen.size(), 4u);
  const std::string warning =
      "[T] warning: serial endpoint: snapd: GET /v2/model/serial returned status 500";
  // The warning comes first, then the seeding line of the same observation; the lost serial is
  // a change of state, the registration after it is told again.
  EXPECT_EQ(seen[1].lines,
            stamped(seen[1].snapshot, {warning, "[T] Snapd has installed initial applications"}));
  // Same signature as before, reachable|seeded|no-serial, so the warning stands alone.
  EXPECT_EQ(seen[2].lines, stamped(seen[2].snapshot, {warning}));
  EXPECT_EQ(seen[3].lines, stamped(seen[3].snapshot, {"[T] Device registered (OS-Serial: R-1)"}));
  EXPECT_FALSE(seen[1].snapshot.IsRegistered());
}

// Four labels of 60 bytes and three dots make a host of 243 bytes; a single label that long would
// exceed the 63 bytes DNS allows.
TEST(Narration, SerialFailureIsCutAt200Bytes) {
  // The transport error names the request URL, whose host is made long enough to need the cut.
  const std::string host = std::string(60, 'h') + "." + std::string(60, 'h') + "." +
                           std::string(60, 'h') + "." + std::string(60, 'h');
  ScriptedSnapd snapd;
  SnapdState failing = seeded();
  // Only the serial query loses its connection, so snapd still counts as reachable and seeded.
  failing.serialFailure = api::testing::closeWithoutAnswer();
  snapd.play({failing});
  base::testing::BufferWriter out;
  Observer observer =
      New(snapd.client({api::WithBaseURL("http://" + host)}), {WithInterval(1ms), WithOutput(out)});
  const auto seen = traceRun(observer, out, after(1)).observations;
  const std::string message = "snapd: request failed: Get \"http://" + host + "/v2/model/serial\"";
  // The warning and the narration of the seeded state.
  ASSERT_EQ(seen.at(0).lines.size(), 2u);
  // The text before the host is 35 bytes long, so 165 bytes of the host survive. The words
  // "warning: serial endpoint: " stand outside the limit.
  EXPECT_EQ(seen[0].lines[0],
            base::stamped(seen[0].snapshot.Time.wall,
                          "warning: serial endpoint: " + message.substr(0, 200) + "..."));
}

}  // namespace
}  // namespace vesk::observe
