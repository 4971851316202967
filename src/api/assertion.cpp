#include "api/assertion.hpp"

#include "api/client.hpp"

namespace vesk::api {

const base::Error ErrNoSerial("snapd: no serial assertion yet");

namespace {

// Each line of the header block, with its line feed, must fit in 1 MiB.
constexpr std::size_t kMaxLine = std::size_t{1} << 20U;

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trim_space(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string header(const std::map<std::string, std::string>& headers, const std::string& key) {
  const auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

std::string SerialAssertion::Serial() const {
  return header(Headers, "serial");
}
std::string SerialAssertion::BrandID() const {
  return header(Headers, "brand-id");
}
std::string SerialAssertion::Model() const {
  return header(Headers, "model");
}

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
      const auto rest = line.find_first_not_of(" \t");
      *last += '\n';
      if (rest != std::string_view::npos) *last += line.substr(rest);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    last = &(headers[std::string(trim_space(line.substr(0, colon)))] =
                 std::string(trim_space(line.substr(colon + 1))));
  }
  return headers;
}

base::Result<SerialAssertion> Client::GetSerialAssertion(const base::Context& ctx) const {
  auto response = send(ctx, "GET", "/v2/model/serial",
                       {{"Accept", "application/x.ubuntu.assertion"}}, std::nullopt);
  if (!response) return std::unexpected(response.error());
  if (response->status() == 404) return std::unexpected(ErrNoSerial);
  if (response->status() != 200) {
    return base::fail("snapd: GET /v2/model/serial returned status " +
                      std::to_string(response->status()));
  }
  auto body = response->read_body();
  if (!body) return base::fail_wrap("snapd: read assertion body: ", body.error());
  auto headers = parseAssertionHeaders(*body);
  if (!headers) return base::fail_wrap("snapd: parse serial assertion: ", headers.error());
  return SerialAssertion{.Raw = std::move(*body), .Headers = std::move(*headers)};
}

}  // namespace vesk::api
