#pragma once

// Escalation of a state that lasts too long, and the diagnostic of a registration that takes
// too long: what snapd is busy with, or what failed lately.

#include <string>
#include <vector>

#include "api/client.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "observe/snapshot.hpp"

namespace vesk::observe {

// The lines that escalate snapshot `s` of a state that has lasted `elapsed`, with a diagnostic
// asked of snapd through `api` while the device is not registered yet; none for a seeded,
// registered device.
std::vector<std::string> describeEscalation(const base::Context& ctx, const api::Client& api,
                                            const Snapshot& s, base::Nanos elapsed);

}  // namespace vesk::observe
