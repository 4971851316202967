#include "api/assertion.hpp"

#include "api/client.hpp"
#include "api/exchange.hpp"
#include "base/text.hpp"

namespace vesk::api {

const base::Error ErrNoSerial("snapd: no serial assertion yet");

namespace {

// Each line of the header block, with its line feed, must fit in 1 MiB.
constexpr std::size_t kMaxLine = std::size_t{1} << 20U;

// What is trimmed around a header's key and value.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// The serial assertion: a GET whose answer is the assertion's text; 404 while there is none,
// and any other failure worded by its status without reading the body.
constexpr Endpoint kSerial{.path = "/v2/model/serial",
                           .accept = "application/x.ubuntu.assertion",
                           .body = AnswerBody::text,
                           .noSerialOn404 = true,
                           .readsFailureBody = false,
                           .statusName = "GET /v2/model/serial",
                           .bodyError = "snapd: read assertion body: ",
                           .resultError = "snapd: parse serial assertion: "};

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

namespace {

// The serial assertion in `answer`, the text of kSerial's answer.
base::Result<SerialAssertion> serialAssertion(base::Result<Answer> answer) {
  Answer got = VESK_TRY(std::move(answer));
  auto headers = parseAssertionHeaders(got.text);
  if (!headers) return base::fail_wrap(std::string(kSerial.resultError), headers.error());
  return SerialAssertion{.Raw = std::move(got.text), .Headers = std::move(*headers)};
}

}  // namespace

base::Result<SerialAssertion> Client::GetSerialAssertion(const base::Context& ctx) const {
  return serialAssertion(exchange(ctx, kSerial));
}

base::Result<SerialAssertion> quickSerialAssertion(const std::vector<ClientOption>& options) {
  clientConfig config;
  for (const ClientOption& option : options) option(config);
  return serialAssertion(exchangeOnSocket(config, kSerial));
}

}  // namespace vesk::api
