#pragma once

// What the operator reads about snapd's state: the reduction of a snapshot to a state, the
// narration of the first observation and of each change of state.

#include <string>
#include <vector>

#include "observe/snapshot.hpp"

namespace vesk::observe {

// The state a snapshot shows: "unreachable", or "reachable|seeded|serial:<n>" with "seeding"
// and "no-serial" for the other cases. Two observations are the same state exactly when their
// signatures are equal; time, errors and warnings never enter it.
std::string stateSignature(const Snapshot& s);

// The one or two lines that tell the first observation an observer makes.
std::vector<std::string> describeInitial(const Snapshot& s);

// The zero to three lines that tell what changed from `prev` to `cur` (connection, seeding,
// registration, in that order), for observations of different states.
std::vector<std::string> describeTransition(const Snapshot& prev, const Snapshot& cur);

}  // namespace vesk::observe
