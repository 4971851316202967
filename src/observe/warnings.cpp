#include "observe/warnings.hpp"

#include <locale.h>
#include <wctype.h>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "observe/line.hpp"
#include "observe/observer.hpp"

namespace vesk::observe {

std::vector<std::string> criticalWarningPhrases;

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The Unicode lower-case mapping of each character of `s`; bytes that are not UTF-8 become
// U+FFFD. The C.UTF-8 locale carries the full mapping whatever the process's own locale.
std::string to_lower(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune r = base::decode_rune(s);
    s.remove_prefix(r.size);
    char32_t cp = r.rune;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (utf8 != locale_t{}) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace

std::string warningKey(const api::Warning& w) {
  std::string key = w.Message;
  key += '\0';
  key += base::format_rfc3339_nano(w.FirstAdded);
  return key;
}

bool warningIsCritical(std::string_view message) {
  if (criticalWarningPhrases.empty()) return false;
  const std::string lowered = to_lower(message);
  for (const auto& phrase : criticalWarningPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string formatWarningLine(const Snapshot& s, const api::Warning& w) {
  const char* label = warningIsCritical(w.Message) ? "Snapd warning [CRITICAL]" : "Snapd warning";
  return stamp(s.Time) + " " + label + ": " + truncate(w.Message);
}

void Observer::reportNewWarnings(const Snapshot& s) {
  for (const auto& w : s.Warnings) {
    // Recorded before printing: a warning listed twice is printed once.
    if (seenWarnings_.insert(warningKey(w)).second) emit({formatWarningLine(s, w)});
  }
}

}  // namespace vesk::observe
