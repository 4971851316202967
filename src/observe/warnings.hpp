#pragma once

// snapd's warnings as the observer reports them: each printed once per observer, the first
// time it is seen, and labelled critical when its message holds a configured phrase.

#include <span>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "observe/snapshot.hpp"

namespace vesk::observe {

// Lower-case phrases that make a warning critical when its lower-cased message contains one.
// None are configured.
inline constexpr std::span<const std::string_view> kCriticalWarningPhrases{};

// The key that recognises a warning again: its message, a zero byte, and its first-added time
// in RFC 3339 with fractional seconds and the time's own offset. The last-added time is left
// out, so a warning that snapd only repeats is not new.
std::string warningKey(const api::Warning& w);

// True when the lower-cased `message` contains one of `phrases`, which are lower case.
bool warningIsCritical(std::string_view message,
                       std::span<const std::string_view> phrases = kCriticalWarningPhrases);

// "[HH:MM:SS] Snapd warning: <message>" stamped with the observation's time, the label
// "Snapd warning [CRITICAL]" for a critical one (a message with one of `phrases`), the message
// cut to the text limit.
std::string formatWarningLine(const Snapshot& s, const api::Warning& w,
                              std::span<const std::string_view> phrases = kCriticalWarningPhrases);

}  // namespace vesk::observe
