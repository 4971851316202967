#include "base/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/quote.hpp"

namespace vesk::base {

namespace {

constexpr std::uint64_t kMicrosecond = 1'000;
constexpr std::uint64_t kMillisecond = 1'000'000;
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kMinNegative = std::uint64_t{1} << 63U;  // |INT64_MIN|

// The parse errors show a text byte by byte, its controls and non-ASCII bytes escaped.
constexpr EscapedBytes kErrorQuoting = EscapedBytes::c0_and_non_ascii;

// Writes the `precision` lowest decimal digits of `v` as a fraction in front of `w` (without
// its trailing zeros, nothing at all when they are all zero) and returns the remaining value.
std::uint64_t prepend_fraction(std::string& w, std::uint64_t v, int precision) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) w.insert(0, "." + digits);
  return v;
}

void prepend_int(std::string& w, std::uint64_t v) {
  w.insert(0, std::to_string(v));
}

std::uint64_t unit_nanos(std::string_view unit) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kUnits{{
      {"ns", 1},
      {"us", kMicrosecond},
      {"\u00b5s", kMicrosecond},  // micro sign
      {"\u03bcs", kMicrosecond},  // Greek small letter mu
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", kMinute},
      {"h", kHour},
  }};
  for (const auto& [name, nanos] : kUnits) {
    if (name == unit) return nanos;
  }
  return 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Consumes leading digits of `s` into `x`; false on overflow past 2^63.
bool leading_int(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (x > kMinNegative / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMinNegative) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of `s` as a fraction x / scale; digits past the precision that fits
// are consumed but ignored.
void leading_fraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMinNegative - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMinNegative) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::string format_duration(Nanos d) {
  const std::int64_t n = d.count();
  const bool negative = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (negative) u = -u;

  std::string w;
  if (u < kSecond) {
    // Below one second a smaller unit keeps the digits short: 1.5ms, not 0.0015s.
    int precision = 0;
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      w = "ns";
    } else if (u < kMillisecond) {
      precision = 3;
      w = "\u00b5s";
    } else {
      precision = 6;
      w = "ms";
    }
    u = prepend_fraction(w, u, precision);
    prepend_int(w, u);
  } else {
    w = "s";
    u = prepend_fraction(w, u, 9);
    prepend_int(w, u % 60);
    u /= 60;
    if (u > 0) {
      w.insert(0, "m");
      prepend_int(w, u % 60);
      u /= 60;
      if (u > 0) {
        w.insert(0, "h");
        prepend_int(w, u);
      }
    }
  }
  if (negative) w.insert(0, "-");
  return w;
}

Result<Nanos> parse_duration(std::string_view text) {
  const auto invalid = [text] {
    return fail("time: invalid duration " + quote_bytes(text, kErrorQuoting));
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanos(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !is_digit(s[0])) return invalid();

    const std::size_t before_int = s.size();
    std::uint64_t v = 0;
    if (!leading_int(s, v)) return invalid();
    const bool has_int = s.size() != before_int;

    std::uint64_t f = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_fraction = s.size();
      leading_fraction(s, f, scale);
      has_fraction = s.size() != before_fraction;
    }
    if (!has_int && !has_fraction) return invalid();  // "." or ".s"

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !is_digit(s[i])) ++i;
    if (i == 0) return fail("time: missing unit in duration " + quote_bytes(text, kErrorQuoting));
    const std::string_view unit_name = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = unit_nanos(unit_name);
    if (unit == 0) {
      return fail("time: unknown unit " + quote_bytes(unit_name, kErrorQuoting) + " in duration " +
                  quote_bytes(text, kErrorQuoting));
    }

    if (v > kMinNegative / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy here: the fraction of one hour is below 3.6e12 ns.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMinNegative) return invalid();
    }
    // Checked before adding: two parts of 2^63 each would wrap around to zero.
    if (v > kMinNegative - total) return invalid();
    total += v;
  }
  if (negative) return Nanos(static_cast<std::int64_t>(-total));
  if (total > kMinNegative - 1) return invalid();
  return Nanos(static_cast<std::int64_t>(total));
}

Nanos round_to_seconds(Nanos d) {
  constexpr std::int64_t m = static_cast<std::int64_t>(kSecond);
  const std::int64_t n = d.count();
  std::int64_t r = n % m;
  const auto less_than_half = [](std::int64_t x) {
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) <
           static_cast<std::uint64_t>(m);
  };
  if (n < 0) {
    r = -r;
    if (less_than_half(r)) return Nanos(n + r);
    if (n >= std::numeric_limits<std::int64_t>::min() + m - r) return Nanos(n - m + r);
    return Nanos(std::numeric_limits<std::int64_t>::min());
  }
  if (less_than_half(r)) return Nanos(n - r);
  if (n <= std::numeric_limits<std::int64_t>::max() - m + r) return Nanos(n + m - r);
  return Nanos(std::numeric_limits<std::int64_t>::max());
}

}  // namespace vesk::base
