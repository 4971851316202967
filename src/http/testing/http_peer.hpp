#pragma once

// An HTTP/1.1 server for tests, on a unix socket in a temporary directory or on a loopback TCP
// port: each request is answered with whatever the test's handler returns for it (a proper
// answer or a misbehaviour, see HttpAnswer), and every request and connection is recorded, so a
// test can check both what a client did with an answer and what it sent.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/testing/temp_dir.hpp"
#include "http/http.hpp"
#include "http/testing/http_answer.hpp"
#include "http/testing/stream_server.hpp"

namespace vesk::http::testing {

// One request as the peer received it.
struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // after "?", without it
  HttpHeaders headers;
  std::string body;
  bool chunked = false;   // the body came with Transfer-Encoding: chunked
  int connection = 0;     // which accepted connection carried it, counting from 1
  int on_connection = 0;  // its place among the requests of that connection, counting from 1
  std::size_t index = 0;  // its place among all requests to the peer, counting from 0
  std::string head;       // the request line and headers as received, blank line included
  std::chrono::steady_clock::time_point at;  // when it had arrived whole

  // The first header of this name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // Whether `text` occurs in the head as received.
  bool head_contains(std::string_view text) const;
};

class HttpPeer {
 public:
  enum class Transport : std::uint8_t { unix_socket, tcp_loopback };
  using Handler = std::function<HttpAnswer(const ReceivedRequest&)>;

  // Listens on a socket named `socket_name` in a new temporary directory, or on a free port of
  // 127.0.0.1, and answers each request with what `handler` returns for it. The handler runs on
  // the connection's thread, concurrently for concurrent connections. Throws when it cannot
  // listen.
  explicit HttpPeer(Handler handler, Transport transport = Transport::unix_socket,
                    std::string_view socket_name = "peer.socket");
  // Ends every connection (waking held ones and stalled answers), then removes the socket and
  // its directory.
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // The unix socket's path; empty on TCP.
  const std::string& socket_path() const { return socket_path_; }
  // The TCP port; 0 on a unix socket.
  int port() const { return server_.port(); }
  // "http://127.0.0.1:<port><path>" on TCP, "http://localhost<path>" on a unix socket.
  std::string url(std::string_view path) const;

  // Every request received so far (in the order their answers were chosen).
  std::vector<ReceivedRequest> requests() const;
  // How many connections have been accepted.
  int connections() const { return server_.connections(); }
  // Waits until at least `n` requests have arrived; false if `timeout` passed first.
  bool wait_for_requests(std::size_t n, base::Nanos timeout) const;

 private:
  void serve(int fd, int connection);
  bool play(int fd, const HttpAnswer& answer);
  bool pause(base::Nanos time);

  Handler handler_;
  std::unique_ptr<base::testing::TempDir> dir_;
  std::string socket_path_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                  // guarded by mu_
  std::size_t next_index_ = 0;             // guarded by mu_
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
  StreamServer server_;                    // last: its threads use all of the above
};

// A handler that answers request i (counting from 0) with answers[i], and every request after
// the last with the last answer.
HttpPeer::Handler in_turn(std::vector<HttpAnswer> answers);

}  // namespace vesk::http::testing
