#pragma once

// The client of snapd's REST API on its local unix socket: construction, and every operation the
// program asks of snapd. A Client never changes after NewClient, so any number of threads may
// share one and call it at the same time.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "http/http_client.hpp"

namespace vesk::api {

struct Endpoint;
struct Answer;

// Where snapd is asked and how long a request may take: the settings of NewClient that a
// question asked without the HTTP client (quickSerialAssertion) honours as well.
struct socketConfig {
  std::string socketPath = "/run/snapd.socket";
  base::Nanos timeout = std::chrono::seconds(60);
  std::string baseURL = "http://localhost";
};

// The settings NewClient starts from; each option may change any of them.
struct clientConfig : socketConfig {
  // When set, used as it is; socketPath and timeout are then ignored.
  std::shared_ptr<const http::HttpClient> httpClient = nullptr;
};

// Changes one setting of clientConfig.
using ClientOption = std::function<void(clientConfig&)>;

// Dial this unix socket instead of "/run/snapd.socket".
ClientOption WithSocketPath(std::string socketPath);
// Limit each request of the built HTTP client to `timeout` instead of 60 s.
ClientOption WithTimeout(base::Nanos timeout);
// Send every request with `httpClient` instead of building one.
ClientOption WithHTTPClient(std::shared_ptr<const http::HttpClient> httpClient);
// Put `baseURL` in front of every endpoint path instead of "http://localhost".
ClientOption WithBaseURL(std::string baseURL);

class Client {
 public:
  Client(std::shared_ptr<const http::HttpClient> http, std::string baseURL);

  // The device's serial assertion; ErrNoSerial itself while snapd has none.
  base::Result<SerialAssertion> GetSerialAssertion(const base::Context& ctx) const;

  // The Appstore base URL that snapd reports, without trailing "/".
  base::Result<std::string> GetStoreURL(const base::Context& ctx) const;
  // Hands `payload` to snapd's registration-data endpoint; succeeds only on status 200.
  base::Status PostRegistrationData(const base::Context& ctx,
                                    const RegistrationPayload& payload) const;
  // Asks snapd to drop the registration payload handed over earlier.
  base::Status ForgetRegistrationData(const base::Context& ctx) const;

  // What snapd reports about itself; success means that snapd answers.
  base::Result<SystemInfo> GetSystemInfo(const base::Context& ctx) const;
  // Whether snapd has finished seeding the device.
  base::Result<bool> IsSeeded(const base::Context& ctx) const;
  // snapd's changes, all of them for an empty filter, else those that `filter` selects
  // ("in-progress", "ready").
  base::Result<std::vector<Change>> GetChanges(const base::Context& ctx,
                                               std::string_view filter) const;
  // The change with this id, with its tasks.
  base::Result<std::shared_ptr<const Change>> GetChange(const base::Context& ctx,
                                                        std::string_view id) const;
  // The warnings snapd has raised.
  base::Result<std::vector<Warning>> GetWarnings(const base::Context& ctx) const;

 private:
  // The one exchange with snapd (api::exchange) through this client's HTTP client and base URL:
  // asks `endpoint` (its path followed by `pathSuffix`), with `body` when given, and reads and
  // judges the answer by the endpoint's rules.
  base::Result<Answer> exchange(const base::Context& ctx, const Endpoint& endpoint,
                                std::string_view pathSuffix = {},
                                std::optional<std::string> body = std::nullopt) const;
  // POSTs `body` to the registration-data endpoint.
  base::Status postRegistration(const base::Context& ctx, std::string body) const;

  std::shared_ptr<const http::HttpClient> http_;
  std::string baseURL_;
};

// A new client: the defaults of clientConfig changed by each option in turn.
std::shared_ptr<Client> NewClient(const std::vector<ClientOption>& options = {});

// What Client::GetSerialAssertion answers, asked without the HTTP client: one request on a
// connection of its own to the socket, so that libcurl is not loaded (the start-up check of a
// registered device asks only this).
base::Result<SerialAssertion> quickSerialAssertion(const socketConfig& config = {});

// The HTTP client that reaches snapd: every connection dials `socketPath`, no proxy, and each
// request is limited to `timeout` as a whole.
std::shared_ptr<const http::HttpClient> unixSocketHTTPClient(const std::string& socketPath,
                                                             base::Nanos timeout);

}  // namespace vesk::api
