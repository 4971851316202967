#pragma once

// One observation of snapd: whether it answered, its seeding state, its serial assertion and
// its warnings, at one moment; and how it is taken.

#include <memory>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/context.hpp"
#include "base/time.hpp"
#include "base/writer.hpp"

namespace vesk::observe {

// A value: neither it nor the assertion and warnings it refers to change once taken, so copies
// may share them.
struct Snapshot {
  // When the observation began, before the first query: wall clock for the stamps, steady
  // clock for the age of a state.
  base::Instant Time;
  // snapd answered the system-info query.
  bool SnapdReachable = false;
  // The system-info query's error message, in full; empty when snapd answered.
  std::string SnapdError;
  // snapd's seeding state; false when it is unreachable or the query failed.
  bool Seeded = false;
  // The device's serial assertion; null when there is none yet, or the query failed.
  std::shared_ptr<const api::SerialAssertion> Serial;
  // snapd's current warnings in its order; empty when unreachable or the query failed.
  std::vector<api::Warning> Warnings;

  // True when the device holds a serial assertion.
  bool IsRegistered() const { return Serial != nullptr; }
  // True when snapd answered and reports seeding done.
  bool IsSeeded() const { return SnapdReachable && Seeded; }
};

// An observation of snapd through `api`; every failure is folded into the snapshot. Prints the
// serial-endpoint warning to `out` when the serial query fails unexpectedly.
Snapshot snapshot(const base::Context& ctx, const api::Client& api, base::Writer& out);

}  // namespace vesk::observe
