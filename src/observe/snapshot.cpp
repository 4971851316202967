/*
 * Queries snapd for system info, seeding, serial and warnings in that order, leaving a field at
 * its default when its query fails.
 */
#include "observe/snapshot.hpp"

#include <utility>

#include "observe/line.hpp"

namespace vesk::observe {

Snapshot snapshot(const base::Context& ctx, const api::Client& api, base::Writer& out) {
  Snapshot s;
  s.Time = base::Instant::now();

  // Only whether snapd answers matters here; when it does not, nothing else is asked.
  if (auto info = api.GetSystemInfo(ctx); !info) {
    s.SnapdError = info.error().message();
    return s;
  }
  s.SnapdReachable = true;

  if (auto seeded = api.IsSeeded(ctx)) s.Seeded = *seeded;

  if (auto serial = api.GetSerialAssertion(ctx)) {
    s.Serial = std::make_shared<const api::SerialAssertion>(std::move(*serial));
  } else if (!base::is(serial.error(), api::ErrNoSerial)) {
    // ErrNoSerial is the ordinary state before registration and stays silent; another error prints
    // this line, and Serial is null in both cases.
    emit(out, {base::stamped(s.Time.wall,
                             "warning: serial endpoint: " + truncate(serial.error().message()))});
  }

  if (auto warnings = api.GetWarnings(ctx)) s.Warnings = std::move(*warnings);
  return s;
}

}  // namespace vesk::observe
