#include "api/client.hpp"

#include <utility>

#include "api/exchange.hpp"

namespace vesk::api {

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

}  // namespace vesk::api
