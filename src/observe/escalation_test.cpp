/*
 * Runs a real observer against a scripted snapd and compares the lines it prints when a state
 * outlasts EscalateAfter. Two tests set the threshold to zero and look at the second observation,
 * so they need no waiting; the timing test uses a 60 ms threshold and the steady clock of the
 * snapshots. The diagnostic cases feed canned answers for the /v2/changes routes, whose JSON the
 * helpers glue together from raw strings, so a text passed to them must already be escaped for
 * JSON. Times in wanted lines are written as [T] and filled in from the observed snapshot.
 */
#include <gtest/gtest.h>

#include "base/testing/buffer_writer.hpp"
#include "observe/observer.hpp"
#include "observe/testing/scripted_snapd.hpp"

namespace vesk::observe {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using api::testing::errorAnswer;
using api::testing::syncAnswer;

using Routes = std::vector<std::pair<std::string, FakeAnswer>>;

// The second observation of an unchanged state, which escalates at once with EscalateAfter 0.
Observation escalate(ScriptedSnapd& snapd) {
  // Declared before the observer, which keeps a pointer to it and prints through it during the
  // run.
  base::testing::BufferWriter out;
  Observer observer = New(snapd.client(), {WithInterval(1ms), WithOutput(out)});
  observer.EscalateAfter = 0ns;
  // The first observation narrates the state and starts its age. The second finds the same
  // signature and takes the escalation branch, where an age of a few milliseconds already passes
  // the zero threshold. at(1) picks that one and throws if the run made fewer.
  return traceRun(observer, out, after(2)).observations.at(1);
}

TEST(Escalation, HeadingDependsOnTheState) {
  const std::string long_type(300, 't');
  // The part before the type is 32 bytes long, so the cut at 200 keeps 168 of the 300 letters and
  // drops the status.
  const std::string long_error = "snapd: unexpected response type=" + long_type + " status=500";
  SnapdState down;
  // The client's error text repeats the type field of the answer, so a 300-byte type is enough to
  // push the error past the limit.
  down.down = api::testing::jsonAnswer(500, R"({"type":")" + long_type + R"("})");
  // Seeding is judged before registration: a registered device that is still seeding gets the
  // seeding heading. An empty want means the escalation prints nothing at all.
  const struct {
    const char* name;
    SnapdState state;
    std::vector<std::string> want;
  } cases[] = {
      {"unreachable, error cut",
       down,
       {"[T] Still cannot reach Snapd after 0s; last error: " + long_error.substr(0, 200) + "..."}},
      {"seeding",
       seeding(),
       {"[T] Snapd is still installing initial applications after 0s; this can take a few "
        "minutes on first boot"}},
      {"registered while seeding",
       registered("R-1", false),
       {"[T] Snapd is still installing initial applications after 0s; this can take a few "
        "minutes on first boot"}},
      {"seeded and registered", registered("R-1"), {}},
      {"seeded, waiting for a serial",
       seeded(),
       {"[T] Still registering after 0s, diagnostic follows:",
        "  (no in-progress changes and no recent failures; check `journalctl -u snapd`)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSnapd snapd({c.state});
    // The empty list has to serve both the in-progress and the ready query, since the last case
    // wants the line that appears when neither finds anything.
    snapd.fake.on("GET", "/v2/changes", syncAnswer("[]"));
    const Observation seen = escalate(snapd);
    EXPECT_EQ(seen.lines, stamped(seen.snapshot, c.want));
  }
}

// Each state lasts 250 ms, more than four times the threshold, so an escalation that repeated
// would show up as an extra line.
TEST(Escalation, OnceForEachStateAtTheFirstObservationPastEscalateAfter) {
  ScriptedSnapd snapd({seeding()});
  base::testing::BufferWriter out;
  Observer observer = New(snapd.client(), {WithInterval(5ms), WithOutput(out)});
  observer.EscalateAfter = 60ms;

  // Seeding for 250 ms, then unreachable for 250 ms.
  std::size_t lost_at = 0;
  // The predicate runs after each observation and also drives the script: it switches snapd to
  // unreachable once seeding has lasted long enough, and ends the run once the second state has
  // too.
  const auto seen = traceRun(observer, out, [&](const std::vector<Observation>& soFar) {
                      const auto age = [&](std::size_t from) {
                        return soFar.back().snapshot.Time.steady - soFar[from].snapshot.Time.steady;
                      };
                      // Zero stands for "not lost yet". That is unambiguous because the
                      // observation at index 0 is a seeding one.
                      if (lost_at == 0 && !soFar.back().snapshot.SnapdReachable) {
                        lost_at = soFar.size() - 1;
                      }
                      if (lost_at == 0 && age(0) >= 250ms) snapd.play({unreachable()});
                      return lost_at != 0 && age(lost_at) >= 250ms;
                    }).observations;

  // Within [begin, end): the transition lines at `begin` and one heading, at the first
  // observation whose state has lasted EscalateAfter.
  const auto check_state = [&](std::size_t begin, std::size_t end, const std::string& heading) {
    // The search needs no bound of its own: the predicate kept either state going until one of its
    // observations was at least 250 ms old, so one past 60 ms exists before `end`.
    std::size_t due = begin;
    while (seen[due].snapshot.Time.steady - seen[begin].snapshot.Time.steady < 60ms) ++due;
    // A failure here leaves the lambda, not the test, so the other state is still checked.
    ASSERT_LT(due, end);
    // Starts after `begin`, whose transition line belongs to the narration and is compared
    // separately.
    for (std::size_t i = begin + 1; i < end; ++i) {
      if (i == due) {
        ASSERT_EQ(seen[i].lines.size(), 1u) << i;
        // Only the start is compared, because the elapsed time that follows the heading differs
        // from run to run.
        EXPECT_TRUE(
            seen[i].lines[0].starts_with(base::stamped(seen[i].snapshot.Time.wall, heading)))
            << i;
      } else {
        EXPECT_EQ(seen[i].lines, std::vector<std::string>{}) << i;
      }
    }
  };
  // With zero the first range would be empty and the search for its due observation would run into
  // the wrong state.
  ASSERT_NE(lost_at, 0u);
  check_state(0, lost_at, "Snapd is still installing initial applications after ");
  EXPECT_EQ(seen[lost_at].lines,
            stamped(seen[lost_at].snapshot, {"[T] Lost connection to Snapd, retrying..."}));
  // The lost connection is a new state with its own age, so it earns a second escalation although
  // seeding had already used its own.
  check_state(lost_at, seen.size(), "Still cannot reach Snapd after ");
}

// A change as snapd lists it.
std::string change(const std::string& id, const std::string& kind, const std::string& status,
                   const std::string& summary, const std::string& err = "",
                   const std::string& readyTime = "2024-05-01T10:00:00Z",
                   const std::string& tasks = "") {
  std::string json = R"({"id":")" + id + R"(","kind":")" + kind + R"(","summary":")" + summary +
                     R"(","status":")" + status + '"';
  // An empty argument leaves its key out instead of sending an empty string, so cases can cover
  // changes that lack a ready time, an error or tasks.
  if (!readyTime.empty()) json += R"(,"ready-time":")" + readyTime + '"';
  if (!err.empty()) json += R"(,"err":")" + err + '"';
  if (!tasks.empty()) json += R"(,"tasks":[)" + tasks + "]";
  return json + "}";
}

// The kind is a filler that no wanted line shows. An empty log becomes an empty JSON list, not an
// absent key.
std::string task(const std::string& status, const std::string& summary,
                 const std::vector<std::string>& log = {}) {
  std::string json =
      R"({"kind":"k","status":")" + status + R"(","summary":")" + summary + R"(","log":[)";
  // The comma goes before each entry but the first: {"a", "b"} becomes "a","b".
  for (std::size_t i = 0; i < log.size(); ++i) json += (i ? ",\"" : "\"") + log[i] + "\"";
  return json + "]}";
}

// 50 bytes over kTextLimit, so the printed entry is the first 200 bytes and the dots.
const std::string kLongLog(250, 'l');
const std::string kLongLogCut = std::string(200, 'l') + "...";

// Follows the diagnostic through its branches: changes in progress are listed first, with the
// tasks of the registration change if there is one; when none is in progress, the latest failures
// are listed instead. A query that fails turns into a line in parentheses.
TEST(Escalation, RegistrationDiagnostic) {
  // What the client reports for errorAnswer(500, "x"); the message "x" does not appear in it.
  const std::string fail = "snapd: unexpected response type=error status=500";
  const std::string in_progress = "/v2/changes?select=in-progress";
  const std::string ready = "/v2/changes?select=ready";
  // Here the log of a finished task is printed too, unlike in the list of failed changes.
  const std::string op_tasks =
      task("Done", "Generate device key", {"INFO key generated"}) + "," +
      task("Doing", "Request device serial", {"INFO asking the store", kLongLog});
  // Two changes have the kind become-operational, and only the first, 123, has its tasks printed.
  // Its summary is spelled "Initialize" here and "Initialise" in the fetched change, which shows
  // that the tasks heading uses the fetched text.
  const std::string op_listed =
      "[" + change("5", "auto-refresh", "Doing", "Auto-refresh snaps") + "," +
      change("123", "become-operational", "Doing", "Initialize device") + "," +
      change("9", "become-operational", "WaitingForRestart", "Second") + "]";
  // IDs are padded to two characters and statuses to seven, each followed by two spaces. A longer
  // value such as WaitingForRestart is not cut; it pushes its summary to the right.
  const std::vector<std::string> op_rows = {
      "  Snap changes (in-progress):", "    ID  Status   Summary",
      "    5   Doing    Auto-refresh snaps", "    123  Doing    Initialize device",
      "    9   WaitingForRestart  Second"};
  // Takes its first argument by value, so op_rows stays unchanged for the cases that follow.
  const auto with = [](std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  // Failed changes, listed out of order; "4" is ready at 10:03Z, written in another zone.
  const std::string ready_list =
      "[" + change("1", "install", "Error", "Install a", "e1", "2024-05-01T10:00:00Z") + "," +
      change("2", "install", "Done", "Install b", "", "2024-05-01T11:00:00Z") + "," +
      change("3", "install", "Error", "Install c", "", "2024-05-01T10:05:00Z") + "," +
      change("4", "refresh", "Done", "Refresh d", "e4", "2024-05-01T12:03:00+02:00") + "," +
      change("5", "install", "Error", "Install e", "e5", "2024-05-01T09:00:00Z") + "," +
      change("6", "remove", "Error", "Remove f", "e6", "2024-05-01T10:04:00Z") + "]";
  // Covers which tasks of a failed change show their log: those in Error and Doing do, while Done
  // and Undone tasks are listed without it.
  const std::string change3 = change(
      "3", "install", "Error", "Install c", "", "2024-05-01T10:05:00Z",
      task("Done", "Download", {"hidden done"}) + "," + task("Error", "Mount", {kLongLog, "m2"}) +
          "," + task("Doing", "Copy", {"copying"}) + "," + task("Undone", "Link", {"hidden"}));
  const std::string change4 = change("4", "refresh", "Done", "Refresh d", "e4",
                                     "2024-05-01T10:03:00Z", task("Hold", "Check"));

  // A change counts as failed with status Error or with an error text, so "2" is skipped although
  // it is the newest. By ready time the rest run 3 (10:05), 6 (10:04), 4 (10:03), 1, 5, and the
  // first three are shown. Their error line comes from the listing: it appears even where the
  // fetched change has no error or the fetch fails.
  const struct {
    const char* name;
    Routes routes;
    std::vector<std::string> want;  // after the heading
  } cases[] = {
      {"in progress, no registration change",
       {{in_progress, syncAnswer("[" + change("5", "auto-refresh", "Doing", "Auto-refresh") + "," +
                                 change("1234", "install", "Do", "Install x") + "]")}},
       {"  Snap changes (in-progress):", "    ID  Status   Summary",
        "    5   Doing    Auto-refresh", "    1234  Do       Install x"}},
      {"registration change with tasks",
       {{in_progress, syncAnswer(op_listed)},
        {"/v2/changes/123",
         syncAnswer(change("123", "become-operational", "Doing", "Initialise device",
                           "cannot deliver device serial request", "", op_tasks))}},
       with(op_rows,
            {"  Tasks for change 123 (Initialise device):", "    Status   Task",
             "    Done     Generate device key", "        INFO key generated",
             "    Doing    Request device serial", "        INFO asking the store",
             "        " + kLongLogCut, "  Change error: cannot deliver device serial request"})},
      {"registration change without tasks",
       {{in_progress, syncAnswer(op_listed)},
        {"/v2/changes/123",
         syncAnswer(change("123", "become-operational", "Doing", "Initialise device", "boom"))}},
       op_rows},
      {"registration change not fetched",
       {{in_progress, syncAnswer(op_listed)}, {"/v2/changes/123", errorAnswer(500, "x")}},
       with(op_rows, {"  (could not fetch tasks for change 123: " + fail + ")"})},
      {"in-progress query fails",
       {{in_progress, errorAnswer(500, "x")}},
       {"  (could not fetch snap changes: " + fail + ")"}},
      {"latest three failures",
       {{in_progress, syncAnswer("[]")},
        {ready, syncAnswer(ready_list)},
        {"/v2/changes/3", syncAnswer(change3)},
        {"/v2/changes/4", syncAnswer(change4)},
        {"/v2/changes/6", errorAnswer(500, "x")}},
       {"  Last 3 failed change(s) (most recent first):", "    3  Error    Install c",
        "      Done     Download", "      Error    Mount", "          " + kLongLogCut,
        "          m2", "      Doing    Copy", "          copying", "      Undone   Link",
        "    6  Error    Remove f", "        error: e6",
        "        (could not fetch tasks: " + fail + ")", "    4  Done     Refresh d",
        "        error: e4", "      Hold     Check"}},
      {"two failures",
       {{in_progress, syncAnswer("[]")},
        {ready, syncAnswer("[" + change("1", "install", "Error", "Install a", "e1") + "," +
                           change("2", "install", "Done", "Install b") + "," +
                           change("10", "install", "Error", "Install j", kLongLog,
                                  "2024-05-01T11:00:00Z") +
                           "]")},
        {"/v2/changes/1", syncAnswer(change("1", "install", "Error", "Install a"))},
        {"/v2/changes/10", syncAnswer(change("10", "install", "Error", "Install j"))}},
       {"  Last 2 failed change(s) (most recent first):", "    10  Error    Install j",
        "        error: " + kLongLogCut, "    1  Error    Install a", "        error: e1"}},
      {"ready query fails",
       {{in_progress, syncAnswer("[]")}, {ready, errorAnswer(500, "x")}},
       {"  (could not fetch ready snap changes: " + fail + ")"}},
      {"snapd's texts with controls",
       {{in_progress, syncAnswer("[" +
                                 change("7", "become-operational", "Doing\\u001b[5m",
                                        "Init\\u001b]0;owned\\u0007") +
                                 "]")},
        {"/v2/changes/7",
         syncAnswer(change("7", "become-operational", "Doing", "Init\\u001b[2J",
                           "failed\\nforged line", "",
                           task("Doing", "Request\\r serial", {"log \\u009b31m red"})))}},
       {"  Snap changes (in-progress):", "    ID  Status   Summary",
        R"(    7   Doing\x1b[5m  Init\x1b]0;owned\a)", R"(  Tasks for change 7 (Init\x1b[2J):)",
        "    Status   Task", R"(    Doing    Request\r serial)", R"(        log \u009b31m red)",
        R"(  Change error: failed\nforged line)"}},
      {"nothing in progress, nothing failed",
       {{in_progress, syncAnswer("null")},
        {ready, syncAnswer("[" + change("2", "install", "Done", "Install b") + "]")}},
       {"  (no in-progress changes and no recent failures; check `journalctl -u snapd`)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSnapd snapd({seeded()});
    for (const auto& [target, answer] : c.routes) snapd.fake.on("GET", target, answer);
    const Observation seen = escalate(snapd);
    // Only the heading carries a time stamp, so the diagnostic lines are appended as they are.
    EXPECT_EQ(seen.lines,
              with(stamped(seen.snapshot, {"[T] Still registering after 0s, diagnostic follows:"}),
                   c.want));
  }
}

}  // namespace
}  // namespace vesk::observe
