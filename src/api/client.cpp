#include "api/client.hpp"

#include <utility>

#include "api/decode.hpp"

namespace vesk::api {

namespace {

// snapd's largest answers (change lists with their task logs) stay far below this. The body and
// the document parsed from it, which can be as large again, must fit a small device's memory.
constexpr std::size_t kMaxAnswerBytes = std::size_t{8} << 20U;

}  // namespace

ClientOption WithSocketPath(std::string socketPath) {
  return [socketPath = std::move(socketPath)](clientConfig& c) { c.socketPath = socketPath; };
}

ClientOption WithTimeout(base::Nanos timeout) {
  return [timeout](clientConfig& c) { c.timeout = timeout; };
}

ClientOption WithHTTPClient(std::shared_ptr<const base::HttpClient> httpClient) {
  return [httpClient = std::move(httpClient)](clientConfig& c) { c.httpClient = httpClient; };
}

ClientOption WithBaseURL(std::string baseURL) {
  return [baseURL = std::move(baseURL)](clientConfig& c) { c.baseURL = baseURL; };
}

std::shared_ptr<const base::HttpClient> unixSocketHTTPClient(const std::string& socketPath,
                                                             base::Nanos timeout) {
  return std::make_shared<const base::HttpClient>(base::HttpClientOptions{
      .unix_socket_path = socketPath, .timeout = timeout, .max_body_bytes = kMaxAnswerBytes});
}

std::shared_ptr<Client> NewClient(const std::vector<ClientOption>& options) {
  clientConfig config;
  for (const ClientOption& option : options) option(config);
  auto http = config.httpClient ? config.httpClient
                                : unixSocketHTTPClient(config.socketPath, config.timeout);
  return std::make_shared<Client>(std::move(http), std::move(config.baseURL));
}

Client::Client(std::shared_ptr<const base::HttpClient> http, std::string baseURL)
    : http_(std::move(http)), baseURL_(std::move(baseURL)) {}

base::Result<base::HttpResponse> Client::send(const base::Context& ctx, std::string_view method,
                                              std::string_view path, base::HttpHeaders headers,
                                              std::optional<std::string> body) const {
  const base::HttpRequest request{.method = std::string(method),
                                  .url = baseURL_ + std::string(path),
                                  .headers = std::move(headers),
                                  .body = std::move(body)};
  if (auto valid = base::validate_request(request); !valid) {
    return base::fail_wrap("snapd: build request: ", valid.error());
  }
  auto response = http_->send(ctx, request);
  if (!response) return base::fail_wrap("snapd: request failed: ", response.error());
  return response;
}

base::Result<nlohmann::json> Client::getSync(const base::Context& ctx, std::string_view path,
                                             const std::string& decode_error) const {
  auto response = send(ctx, "GET", path, {}, std::nullopt);
  if (!response) return std::unexpected(response.error());
  auto body = response->read_body();
  if (!body) return base::fail_wrap("snapd: decode response: ", body.error());
  auto env = decode::envelope(*body);
  if (!env) return base::fail_wrap("snapd: decode response: ", env.error());
  if (response->status() != 200 || env->Type != "sync") {
    return base::fail("snapd: unexpected response type=" + env->Type +
                      " status=" + std::to_string(response->status()));
  }
  std::optional<nlohmann::json>& result = env->Result;
  if (!result.has_value()) {
    return base::fail_wrap(decode_error, base::Error("no result in the response"));
  }
  return std::move(result.value());
}

}  // namespace vesk::api
