/*
 * Builds the lines shown when a state lasts too long. describeEscalation settles the unreachable,
 * seeding and registered states from the snapshot alone; only a seeded device without registration
 * leads to requests to snapd. These ask for the changes in progress first and for finished ones
 * only when there are none, then fetch single changes for their tasks. A failed request becomes a
 * line of the diagnostic, so the lines gathered before it are kept.
 */
#include "observe/escalation.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "observe/line.hpp"

namespace vesk::observe {

namespace {

// The change in which snapd registers the device; its tasks are shown in full.
constexpr std::string_view kRegistrationKind = "become-operational";
// How many failed changes a diagnostic shows.
constexpr int kFailedChangesShown = 3;

// `s` padded on the right with spaces to `width` characters (code points); longer texts stay.
std::string pad(std::string_view s, std::size_t width) {
  std::size_t chars = 0;
  // Counts code points, not bytes, so that text with multi-byte characters still lines up. The
  // loop ends only because each decoded rune takes at least one byte off.
  for (std::string_view rest = s; !rest.empty(); ++chars) {
    rest.remove_prefix(base::decode_rune(rest).size);
  }
  std::string out(s);
  // "Do" at width 7 gets five spaces, while "WaitingForRestart" stays whole and pushes its row to
  // the right.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// An error text is enough: a change with status "Done" and a non-empty Err counts as failed.
bool hasFailed(const api::Change& c) {
  return c.Status == "Error" || !c.Err.empty();
}

// The table of in-progress `changes` (not empty) and the tasks of the registration change.
std::vector<std::string> formatInProgressChanges(const base::Context& ctx, const api::Client& api,
                                                 const std::vector<api::Change>& changes) {
  std::vector<std::string> lines = {"  Snap changes (in-progress):", "    ID  Status   Summary"};
  for (const auto& c : changes) {
    lines.push_back("    " + pad(c.ID, 2) + "  " + pad(c.Status, 7) + "  " + c.Summary);
  }
  // Only the first change of this kind, in the order snapd lists them, gets its tasks shown.
  const auto registration = std::ranges::find(changes, kRegistrationKind, &api::Change::Kind);
  if (registration == changes.end()) return lines;

  auto change = api.GetChange(ctx, registration->ID);
  if (!change) {
    lines.push_back("  (could not fetch tasks for change " + registration->ID + ": " +
                    change.error().message() + ")");
    return lines;
  }
  const api::Change& detail = **change;
  // Without tasks the table stands alone, and the change's own error is left out too.
  if (detail.Tasks.empty()) return lines;

  lines.push_back("  Tasks for change " + detail.ID + " (" + detail.Summary + "):");
  lines.emplace_back("    Status   Task");
  for (const auto& t : detail.Tasks) {
    lines.push_back("    " + pad(t.Status, 7) + "  " + t.Summary);
    for (const auto& entry : t.Log) lines.push_back("        " + truncate(entry));
  }
  if (!detail.Err.empty()) lines.push_back("  Change error: " + truncate(detail.Err));
  return lines;
}

// The up to `limit` latest failed changes with their tasks; no lines when none failed.
std::vector<std::string> fetchRecentFailedChanges(const base::Context& ctx, const api::Client& api,
                                                  int limit) {
  auto ready = api.GetChanges(ctx, "ready");
  if (!ready) return {"  (could not fetch ready snap changes: " + ready.error().message() + ")"};

  std::vector<api::Change> failed;
  std::ranges::copy_if(*ready, std::back_inserter(failed), hasFailed);
  if (failed.empty()) return {};
  // Compares points in time, not their text, so times written in different zones sort correctly.
  std::ranges::sort(failed, [](const api::Change& a, const api::Change& b) {
    return a.ReadyTime.after(b.ReadyTime);
  });
  // The clamp to zero comes before the cast, as a negative limit would turn into a huge size and
  // cut nothing.
  if (failed.size() > static_cast<std::size_t>(std::max(limit, 0))) {
    failed.resize(static_cast<std::size_t>(std::max(limit, 0)));
  }

  // Counted after the cut: two failures under a limit of three read "Last 2".
  std::vector<std::string> lines = {"  Last " + std::to_string(failed.size()) +
                                    " failed change(s) (most recent first):"};
  for (const auto& c : failed) {
    lines.push_back("    " + c.ID + "  " + pad(c.Status, 7) + "  " + c.Summary);
    if (!c.Err.empty()) lines.push_back("        error: " + truncate(c.Err));
    // One request for each change shown, which is why the list is cut first. A failure costs only
    // this change its tasks, and the next one is still tried.
    auto change = api.GetChange(ctx, c.ID);
    if (!change) {
      lines.push_back("        (could not fetch tasks: " + change.error().message() + ")");
      continue;
    }
    for (const auto& t : (*change)->Tasks) {
      lines.push_back("      " + pad(t.Status, 7) + "  " + t.Summary);
      // Logs are kept for tasks that failed or are still running; others, such as "Done" or
      // "Undone", show their summary only.
      if (t.Status != "Error" && t.Status != "Doing") continue;
      for (const auto& entry : t.Log) lines.push_back("          " + truncate(entry));
    }
  }
  return lines;
}

// What snapd is busy with, or what failed lately; at least one line.
std::vector<std::string> fetchRegistrationDiagnostic(const base::Context& ctx,
                                                     const api::Client& api) {
  auto changes = api.GetChanges(ctx, "in-progress");
  if (!changes) return {"  (could not fetch snap changes: " + changes.error().message() + ")"};
  // Work in progress hides past failures; these are asked for only when nothing is running.
  if (!changes->empty()) return formatInProgressChanges(ctx, api, *changes);
  if (auto failed = fetchRecentFailedChanges(ctx, api, kFailedChangesShown); !failed.empty()) {
    return failed;
  }
  return {"  (no in-progress changes and no recent failures; check `journalctl -u snapd`)"};
}

}  // namespace

std::vector<std::string> describeEscalation(const base::Context& ctx, const api::Client& api,
                                            const Snapshot& s, base::Nanos elapsed) {
  const auto at = [&s](std::string_view text) { return base::stamped(s.Time.wall, text); };
  const std::string lasted = base::format_duration(base::round_to_seconds(elapsed));
  // The order of these checks matters: seeding is reported even for a device that is already
  // registered, and the diagnostic is reached only with a reachable, seeded snapd.
  if (!s.SnapdReachable) {
    return {
        at("Still cannot reach Snapd after " + lasted + "; last error: " + truncate(s.SnapdError))};
  }
  if (!s.Seeded) {
    return {at("Snapd is still installing initial applications after " + lasted +
               "; this can take a few minutes on first boot")};
  }
  if (s.IsRegistered()) return {};

  std::vector<std::string> lines = {
      at("Still registering after " + lasted + ", diagnostic follows:")};
  // Only the heading carries the time stamp; the diagnostic lines follow it as they are.
  for (auto& line : fetchRegistrationDiagnostic(ctx, api)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace vesk::observe
