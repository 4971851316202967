#include "api/client.hpp"

#include <utility>

#include "api/assertion.hpp"
#include "api/exchange.hpp"
#include "api/registration.hpp"
#include "base/text.hpp"

namespace vesk::api {

ClientOption WithSocketPath(std::string socketPath) {
  return [socketPath = std::move(socketPath)](clientConfig& c) { c.socketPath = socketPath; };
}

ClientOption WithTimeout(base::Nanos timeout) {
  return [timeout](clientConfig& c) { c.timeout = timeout; };
}

ClientOption WithHTTPClient(std::shared_ptr<const http::HttpClient> httpClient) {
  return [httpClient = std::move(httpClient)](clientConfig& c) { c.httpClient = httpClient; };
}

ClientOption WithBaseURL(std::string baseURL) {
  return [baseURL = std::move(baseURL)](clientConfig& c) { c.baseURL = baseURL; };
}

std::shared_ptr<const http::HttpClient> unixSocketHTTPClient(const std::string& socketPath,
                                                             base::Nanos timeout) {
  return std::make_shared<const http::HttpClient>(http::HttpOptions{
      .unix_socket_path = socketPath, .timeout = timeout, .max_body_bytes = kMaxAnswerBytes});
}

std::shared_ptr<Client> NewClient(const std::vector<ClientOption>& options) {
  clientConfig config;
  for (const ClientOption& option : options) option(config);
  auto http = config.httpClient ? config.httpClient
                                : unixSocketHTTPClient(config.socketPath, config.timeout);
  return std::make_shared<Client>(std::move(http), std::move(config.baseURL));
}

Client::Client(std::shared_ptr<const http::HttpClient> http, std::string baseURL)
    : http_(std::move(http)), baseURL_(std::move(baseURL)) {}

base::Result<Answer> Client::exchange(const base::Context& ctx, const Endpoint& endpoint,
                                      std::string_view pathSuffix,
                                      std::optional<std::string> body) const {
  return api::exchange(ctx, *http_, baseURL_, endpoint, pathSuffix, std::move(body));
}

namespace {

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

base::Result<SerialAssertion> quickSerialAssertion(const socketConfig& config) {
  return serialAssertion(
      exchangeOnSocket(config.socketPath, config.timeout, config.baseURL, kSerial));
}

namespace {

// The Appstore URL: a failing answer shows snapd's message, or else its status; the type of the
// envelope is not looked at.
constexpr Endpoint kStoreURL{.path = "/v2/vesk/appstore-url",
                             .statusName = "GET /v2/vesk/appstore-url",
                             .resultError = "snapd: decode result: "};

// Registration data: a 200 is success whatever its body says; any other answer shows snapd's
// message, or else its status, also when its body cannot be read or decoded.
constexpr Endpoint kRegistrationData{.method = "POST",
                                     .path = "/v2/vesk/provisioning/registration-data",
                                     .readsSuccessBody = false,
                                     .undecodableByStatus = true,
                                     .statusName = "POST registration-data"};

}  // namespace

base::Result<std::string> Client::GetStoreURL(const base::Context& ctx) const {
  const std::string url =
      VESK_TRY(decodeResult(kStoreURL, exchange(ctx, kStoreURL), decode::storeURL));
  // A URL of slashes only is as empty as none: without them it names no store at all.
  const std::string_view trimmed = base::trim_right(url, "/");
  if (trimmed.empty()) return base::fail("snapd: empty Appstore URL");
  return std::string(trimmed);
}

base::Status Client::PostRegistrationData(const base::Context& ctx,
                                          const RegistrationPayload& payload) const {
  return postRegistration(ctx, payloadDocument(payload));
}

base::Status Client::ForgetRegistrationData(const base::Context& ctx) const {
  return postRegistration(ctx, R"({"action":"forget"})");
}

base::Status Client::postRegistration(const base::Context& ctx, std::string body) const {
  VESK_TRY(exchange(ctx, kRegistrationData, {}, std::move(body)));
  return {};
}

namespace {

// The state queries: a GET answered by 200 with a sync envelope, whose result each decodes in
// its own way.
constexpr Endpoint stateQuery(std::string_view path, std::string_view resultError) {
  return {.path = path, .syncOnly = true, .resultError = resultError};
}

constexpr Endpoint kSystemInfo = stateQuery("/v2/system-info", "snapd: decode system-info: ");
constexpr Endpoint kSeeding =
    stateQuery("/v2/debug?aspect=seeding", "snapd: decode seeding info: ");
constexpr Endpoint kChanges = stateQuery("/v2/changes", "snapd: decode changes: ");
constexpr Endpoint kChange = stateQuery("/v2/changes/", "snapd: decode change: ");
constexpr Endpoint kWarnings = stateQuery("/v2/warnings", "snapd: decode warnings: ");

}  // namespace

base::Result<SystemInfo> Client::GetSystemInfo(const base::Context& ctx) const {
  return decodeResult(kSystemInfo, exchange(ctx, kSystemInfo), decode::systemInfo);
}

base::Result<bool> Client::IsSeeded(const base::Context& ctx) const {
  return decodeResult(kSeeding, exchange(ctx, kSeeding), decode::seeded);
}

base::Result<std::vector<Change>> Client::GetChanges(const base::Context& ctx,
                                                     std::string_view filter) const {
  const std::string select = filter.empty() ? "" : "?select=" + std::string(filter);
  return decodeResult(kChanges, exchange(ctx, kChanges, select), decode::changes);
}

base::Result<std::shared_ptr<const Change>> Client::GetChange(const base::Context& ctx,
                                                              std::string_view id) const {
  Change change = VESK_TRY(decodeResult(kChange, exchange(ctx, kChange, id), decode::change));
  return std::make_shared<const Change>(std::move(change));
}

base::Result<std::vector<Warning>> Client::GetWarnings(const base::Context& ctx) const {
  return decodeResult(kWarnings, exchange(ctx, kWarnings), decode::warnings);
}

}  // namespace vesk::api
