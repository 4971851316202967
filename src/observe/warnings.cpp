#include "observe/warnings.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "observe/line.hpp"

namespace vesk::observe {

std::string warningKey(const api::Warning& w) {
  std::string key = w.Message;
  key += '\0';
  key += base::format_rfc3339_nano(w.FirstAdded);
  return key;
}

bool warningIsCritical(std::string_view message, std::span<const std::string_view> phrases) {
  if (phrases.empty()) return false;
  const std::string lowered = base::unicode_lower(message);
  for (const std::string_view phrase : phrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string formatWarningLine(const Snapshot& s, const api::Warning& w,
                              std::span<const std::string_view> phrases) {
  const char* label =
      warningIsCritical(w.Message, phrases) ? "Snapd warning [CRITICAL]" : "Snapd warning";
  return base::stamped(s.Time.wall, label + (": " + truncate(w.Message)));
}

}  // namespace vesk::observe
