#pragma once

// A scripted stand-in for snapd on a temporary unix socket, for tests: it answers each request
// from routes by method and target, and records every request and connection, so a test can
// check both what the client did with an answer and what it sent.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/http_client.hpp"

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
  base::HttpHeaders headers;  // "Content-Length" is added unless given here
  std::string body;
  Nanos delay{0};       // before anything is written
  Nanos body_delay{0};  // between the headers and the body
};

// A 200 answer with snapd's sync envelope around `result_json`.
FakeAnswer sync_answer(const std::string& result_json);
// An answer of `status` with this JSON body.
FakeAnswer json_answer(int status, std::string body);
// An answer of `status` with snapd's error envelope carrying `message`.
FakeAnswer error_answer(int status, const std::string& message);
// An answer with a body that is not JSON.
FakeAnswer text_answer(int status, std::string body, std::string content_type = "text/plain");
// An answer of `status` whose headers promise `declared_length` bytes of body, of which only
// `body_start` is sent before the fake falls silent.
FakeAnswer stalled_answer(int status, std::string body_start, std::size_t declared_length);
FakeAnswer never_answer();
FakeAnswer close_without_answer();

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // after "?", without it
  base::HttpHeaders headers;
  std::string body;
  bool chunked = false;  // the body came with Transfer-Encoding: chunked
  int connection = 0;    // which accepted connection carried it, counting from 1

  // The first header of this name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeSnapd {
 public:
  using Handler = std::function<FakeAnswer(const RecordedRequest&)>;

  // Listens on a new socket in a new temporary directory.
  FakeSnapd();
  // Ends every connection (waking stalled ones), removes the socket and its directory.
  ~FakeSnapd();
  FakeSnapd(const FakeSnapd&) = delete;
  FakeSnapd& operator=(const FakeSnapd&) = delete;

  const std::string& socket_path() const { return socket_path_; }

  // Answers requests for `method` and `target` with `answer`. A target with a query matches only
  // that query; one without matches its path with any query unless a route names the query.
  // Unrouted requests get snapd's 404 error answer.
  void on(const std::string& method, const std::string& target, FakeAnswer answer);
  // As above, with an answer made per request.
  void on(const std::string& method, const std::string& target, Handler handler);

  std::vector<RecordedRequest> requests() const;
  int connections() const { return connections_.load(); }

  // Waits until at least `n` requests have arrived; false if `timeout` passed first.
  bool wait_for_requests(std::size_t n, Nanos timeout) const;

 private:
  void accept_loop();
  void serve(int fd, int connection);
  bool answer(int fd, const FakeAnswer& answer);
  void wait_for_shutdown();
  Handler route_for(const RecordedRequest& request) const;

  std::string dir_;
  std::string socket_path_;
  int listen_fd_ = -1;
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                  // guarded by mu_
  std::map<std::string, Handler> routes_;  // "METHOD target", guarded by mu_
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::vector<int> connection_fds_;        // guarded by mu_
  std::vector<std::thread> threads_;       // guarded by mu_
  std::thread acceptor_;
};

}  // namespace vesk::api::testing
