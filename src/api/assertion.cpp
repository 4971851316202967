#include "api/assertion.hpp"

#include "base/text.hpp"

namespace vesk::api {

namespace {

// Each line of the header block, with its line feed, must fit in 1 MiB.
constexpr std::size_t kMaxLine = std::size_t{1} << 20U;

// What is trimmed around a header's key and value.
constexpr std::string_view kSpace = " \t\n\v\f\r";

}  // namespace

base::Result<std::map<std::string, std::string>> parseAssertionHeaders(std::string_view text) {
  std::map<std::string, std::string> headers;
  std::string* last = nullptr;  // the value of the header stored last
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    if (end - pos >= kMaxLine) {
      return base::fail("line too long: a header line must be shorter than 1048576 bytes");
    }
    std::string_view line = text.substr(pos, end - pos);
    pos = feed == std::string_view::npos ? text.size() : feed + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the body and the signature follow

    if (line.front() == ' ' || line.front() == '\t') {
      if (last == nullptr) continue;
      *last += '\n';
      *last += base::trim_left(line, " \t");
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    last = &(headers[std::string(base::trim(line.substr(0, colon), kSpace))] =
                 std::string(base::trim(line.substr(colon + 1), kSpace)));
  }
  return headers;
}

}  // namespace vesk::api
