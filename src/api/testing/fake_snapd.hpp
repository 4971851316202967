#pragma once

// A scripted stand-in for snapd on a temporary unix socket, for tests: it answers each request
// from routes by method and target, in snapd's envelopes, and records every request and
// connection (the test HTTP peer does the serving), so a test can check both what the client did
// with an answer and what it sent.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "http/http.hpp"
#include "http/testing/http_peer.hpp"

namespace vesk::api::testing {

using base::Nanos;

// How the fake answers one request.
struct FakeAnswer {
  enum class Mode : std::uint8_t {
    answer,                // status line, headers, then the body
    stall_after_headers,   // status line, headers and `body`, then nothing until shutdown
    close_without_answer,  // close the connection at once
    never_answer,          // keep the connection open and silent until shutdown
    raw,                   // write `body` as it stands, then close
  };

  Mode mode = Mode::answer;
  int status = 200;
  http::HttpHeaders headers;  // "Content-Length" is added unless given here
  std::string body;
  Nanos delay{0};      // before anything is written
  Nanos bodyDelay{0};  // between the headers and the body
};

// A 200 answer with snapd's sync envelope around `result_json`.
FakeAnswer syncAnswer(const std::string& resultJSON);
// An answer of `status` with this JSON body.
FakeAnswer jsonAnswer(int status, std::string body);
// An answer of `status` with snapd's error envelope carrying `message`.
FakeAnswer errorAnswer(int status, const std::string& message);
// An answer with a body that is not JSON.
FakeAnswer textAnswer(int status, std::string body, std::string contentType = "text/plain");
// An answer of `status` whose headers promise `declared_length` bytes of body, of which only
// `body_start` is sent before the fake falls silent.
FakeAnswer stalledAnswer(int status, std::string bodyStart, std::size_t declaredLength);
// Keeps the connection open and silent until the fake shuts down.
FakeAnswer neverAnswer();
// Closes the connection without a byte of answer.
FakeAnswer closeWithoutAnswer();

// One request as the fake received it: method, target, path, query, headers, body, whether it
// came chunked, and which connection carried it.
using RecordedRequest = http::testing::ReceivedRequest;

class FakeSnapd {
 public:
  using Handler = std::function<FakeAnswer(const RecordedRequest&)>;

  // Listens on a new socket in a new temporary directory.
  FakeSnapd();
  // Ends every connection (waking stalled ones), removes the socket and its directory.
  ~FakeSnapd() = default;
  FakeSnapd(const FakeSnapd&) = delete;
  FakeSnapd& operator=(const FakeSnapd&) = delete;

  // The path of the fake's unix socket.
  const std::string& socketPath() const { return peer_.socket_path(); }

  // Answers requests for `method` and `target` with `answer`. A target with a query matches only
  // that query; one without matches its path with any query unless a route names the query.
  // Unrouted requests get snapd's 404 error answer.
  void on(const std::string& method, const std::string& target, FakeAnswer answer);
  // As above, with an answer made per request.
  void on(const std::string& method, const std::string& target, Handler handler);

  // Every request received so far.
  std::vector<RecordedRequest> requests() const { return peer_.requests(); }
  // How many connections the fake has accepted.
  int connections() const { return peer_.connections(); }

  // Waits until at least `n` requests have arrived; false if `timeout` passed first.
  bool waitForRequests(std::size_t n, Nanos timeout) const {
    return peer_.wait_for_requests(n, timeout);
  }

 private:
  Handler routeFor(const RecordedRequest& request) const;

  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;  // "METHOD target", guarded by mu_
  http::testing::HttpPeer peer_;           // last: its threads use the routes
};

}  // namespace vesk::api::testing
