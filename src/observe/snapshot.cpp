#include "observe/snapshot.hpp"

#include "observe/line.hpp"
#include "observe/observer.hpp"

namespace vesk::observe {

Snapshot Observer::snapshot(const base::Context& ctx) {
  Snapshot s;
  s.Time = base::Instant::now();

  // Only whether snapd answers matters here; when it does not, nothing else is asked.
  if (auto info = api_->GetSystemInfo(ctx); !info) {
    s.SnapdError = info.error().message();
    return s;
  }
  s.SnapdReachable = true;

  if (auto seeded = api_->IsSeeded(ctx)) s.Seeded = *seeded;

  if (auto serial = api_->GetSerialAssertion(ctx)) {
    s.Serial = std::make_shared<const api::SerialAssertion>(std::move(*serial));
  } else if (!base::is(serial.error(), api::ErrNoSerial)) {
    emit({base::stamped(s.Time.wall,
                        "warning: serial endpoint: " + truncate(serial.error().message()))});
  }

  if (auto warnings = api_->GetWarnings(ctx)) s.Warnings = std::move(*warnings);
  return s;
}

}  // namespace vesk::observe
