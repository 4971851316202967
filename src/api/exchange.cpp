#include "api/exchange.hpp"

#include <utility>

#include "api/records.hpp"
#include "http/unix_http.hpp"

namespace vesk::api {

namespace {

// The body of `response` read by `endpoint`'s rules.
base::Result<Answer> readAnswer(const Endpoint& endpoint, http::HttpResponse& response) {
  Answer answer;
  auto body = response.read_body();
  if (!body) return base::fail_wrap(std::string(endpoint.bodyError), body.error());
  if (endpoint.body == AnswerBody::text) {
    answer.text = std::move(*body);
    return answer;
  }
  auto envelope = decode::envelope(*body);
  if (!envelope) return base::fail_wrap(std::string(endpoint.bodyError), envelope.error());
  answer.envelope = std::move(*envelope);
  return answer;
}

// The failure of an answer with `status` by `endpoint`'s rules; `envelope` is null when the body
// was not read or did not decode.
base::Error failedAnswer(const Endpoint& endpoint, int status, const snapdEnvelope* envelope) {
  const std::string code = std::to_string(status);
  if (endpoint.syncOnly) {
    const std::string type = envelope != nullptr ? envelope->Type : std::string();
    return base::Error("snapd: unexpected response type=" + type + " status=" + code);
  }
  const std::string message = envelope != nullptr ? decode::errorMessage(*envelope) : "";
  if (!message.empty()) return base::Error("snapd: " + message + " (status " + code + ")");
  return base::Error("snapd: " + std::string(endpoint.statusName) + " returned status " + code);
}

// The answer of `response` by `endpoint`'s rules: its body read as far as they say, and judged.
base::Result<Answer> judgedAnswer(const Endpoint& endpoint, http::HttpResponse& response) {
  const int status = response.status();
  if (endpoint.noSerialOn404 && status == 404) return std::unexpected(ErrNoSerial);
  const bool succeeded = status == 200;
  if (!(succeeded ? endpoint.readsSuccessBody : endpoint.readsFailureBody)) {
    if (succeeded) return Answer{};
    return std::unexpected(failedAnswer(endpoint, status, nullptr));
  }
  auto answer = readAnswer(endpoint, response);
  if (!answer) {
    if (!succeeded && endpoint.undecodableByStatus) {
      return std::unexpected(failedAnswer(endpoint, status, nullptr));
    }
    return answer;
  }
  if (!succeeded || (endpoint.syncOnly && answer->envelope.Type != "sync")) {
    return std::unexpected(failedAnswer(endpoint, status, &answer->envelope));
  }
  return answer;
}

// The request that asks `endpoint` (its path followed by `pathSuffix`) at `baseURL`, with `body`
// when given.
http::HttpRequest endpointRequest(const std::string& baseURL, const Endpoint& endpoint,
                                  std::string_view pathSuffix, std::optional<std::string> body) {
  http::HttpHeaders headers;
  if (!endpoint.accept.empty()) headers.emplace_back("Accept", endpoint.accept);
  if (body) headers.emplace_back("Content-Type", "application/json");
  return http::HttpRequest{.method = std::string(endpoint.method),
                           .url = baseURL + std::string(endpoint.path) + std::string(pathSuffix),
                           .headers = std::move(headers),
                           .body = std::move(body)};
}

}  // namespace

base::Result<Answer> exchange(const base::Context& ctx, const http::HttpClient& http,
                              const std::string& baseURL, const Endpoint& endpoint,
                              std::string_view pathSuffix, std::optional<std::string> body) {
  const http::HttpRequest request = endpointRequest(baseURL, endpoint, pathSuffix, std::move(body));
  // The HTTP client checks again, but its failure would read as one of sending.
  if (auto valid = http::validate_request(request); !valid) {
    return base::fail_wrap("snapd: build request: ", valid.error());
  }
  auto response = http.send(ctx, request);
  if (!response) return base::fail_wrap("snapd: request failed: ", response.error());
  return judgedAnswer(endpoint, *response);
}

base::Result<Answer> exchangeOnSocket(const std::string& socketPath, base::Nanos timeout,
                                      const std::string& baseURL, const Endpoint& endpoint) {
  const http::HttpRequest request = endpointRequest(baseURL, endpoint, {}, std::nullopt);
  auto response = http::unix_http_send(
      {.unix_socket_path = socketPath, .timeout = timeout, .max_body_bytes = kMaxAnswerBytes},
      request);
  if (!response) return base::fail_wrap("snapd: request failed: ", response.error());
  return judgedAnswer(endpoint, *response);
}

}  // namespace vesk::api
