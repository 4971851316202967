/*
 * Reduces a snapshot to a string key and words the lines told when that key changes. The observer
 * asks for describeInitial at its first observation and, after that, for describeTransition with
 * the previous snapshot whenever the key differs. Nothing is kept between calls, and each line
 * bears the wall time of the newest snapshot.
 */
#include "observe/narration.hpp"

#include "observe/line.hpp"

namespace vesk::observe {

namespace {

std::string serialNumber(const Snapshot& s) {
  return s.Serial ? s.Serial->Serial() : "";
}

}  // namespace

std::string stateSignature(const Snapshot& s) {
  // Seeding and serial stay out of the key here, so they cannot turn one outage into several
  // states.
  if (!s.SnapdReachable) return "unreachable";
  std::string sig = "reachable|";
  sig += s.IsSeeded() ? "seeded" : "seeding";
  sig += s.IsRegistered() ? "|serial:" + serialNumber(s) : "|no-serial";
  return sig;
}

std::vector<std::string> describeInitial(const Snapshot& s) {
  const auto at = [&s](std::string_view text) { return base::stamped(s.Time.wall, text); };
  if (!s.SnapdReachable) return {at("Cannot reach Snapd yet, retrying...")};
  std::vector<std::string> lines;
  lines.push_back(at(s.Seeded ? "Snapd has installed initial applications"
                              : "Snapd is installing initial applications..."));
  if (s.IsRegistered()) {
    lines.push_back(at("Device already registered (OS-Serial: " + serialNumber(s) + ")"));
  }
  return lines;
}

std::vector<std::string> describeTransition(const Snapshot& prev, const Snapshot& cur) {
  const auto at = [&cur](std::string_view text) { return base::stamped(cur.Time.wall, text); };
  std::vector<std::string> lines;
  if (prev.SnapdReachable && !cur.SnapdReachable) {
    lines.push_back(at("Lost connection to Snapd, retrying..."));
  } else if (!prev.SnapdReachable && cur.SnapdReachable) {
    lines.push_back(at("Connection to Snapd restored"));
  }
  // Without this return, losing a seeded snapd would also be told as "no longer ready", because a
  // failed snapshot has Seeded false.
  if (!cur.SnapdReachable) return lines;

  if (!prev.Seeded && cur.Seeded) {
    lines.push_back(at("Snapd has installed initial applications"));
  } else if (prev.Seeded && !cur.Seeded) {
    lines.push_back(at("Snapd reports it is no longer ready"));
  }
  // A serial that goes away or changes its number changes the state but is not told.
  if (!prev.IsRegistered() && cur.IsRegistered()) {
    lines.push_back(at("Device registered (OS-Serial: " + serialNumber(cur) + ")"));
  }
  return lines;
}

}  // namespace vesk::observe
