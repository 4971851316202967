#pragma once

// The device's serial assertion as snapd hands it out, and the parser of its header block.

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vesk::api {

// The empty member initialisers below let g++ 12 accept designated initialisers that leave
// members out (-Wmissing-field-initializers).
// NOLINTBEGIN(readability-redundant-member-init)

// "snapd: no serial assertion yet": the device has not been registered yet. Recognise it with
// base::is(), also through wrappings.
extern const base::Error ErrNoSerial;

// A serial assertion: its text as received and its parsed header block.
struct SerialAssertion {
  std::string Raw{};
  std::map<std::string, std::string> Headers{};

  // The "serial" header, or empty text.
  std::string Serial() const;
  // The "brand-id" header, or empty text.
  std::string BrandID() const;
  // The "model" header, or empty text.
  std::string Model() const;
};

// The headers of an assertion's text: "key: value" lines up to the first empty line, with
// indented continuation lines appended to the header before them. Fails only on a line of
// 1 MiB or more within the header block.
base::Result<std::map<std::string, std::string>> parseAssertionHeaders(std::string_view text);

// NOLINTEND(readability-redundant-member-init)

}  // namespace vesk::api
