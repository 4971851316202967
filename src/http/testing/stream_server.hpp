#pragma once

// The listening half of the test peers (HttpPeer, TlsFront): a stream socket on a unix socket
// path or a free port of 127.0.0.1, a thread that accepts, a thread for each connection, and a
// stop that ends every connection and waits for those threads.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace vesk::http::testing {

class StreamServer {
 public:
  // Runs on the connection's own thread with the accepted descriptor and the connection's
  // number, counting from 1; the server closes the descriptor once stopped.
  using Serve = std::function<void(int fd, int connection)>;

  // Listens on a unix socket at `socket_path`, or, when it is empty, on a free port of
  // 127.0.0.1, and serves each connection with `serve`. Throws when it cannot listen.
  StreamServer(const std::string& socket_path, Serve serve);
  // Stops, if stop() has not yet.
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // The TCP port; 0 on a unix socket.
  int port() const { return port_; }
  // How many connections have been accepted.
  int connections() const { return connections_.load(); }
  // Adds `fd`, which a connection's thread opened, to what stop() shuts down and closes; false
  // (and `fd` taken all the same) once stopping.
  bool track(int fd);
  // Shuts every connection down, stops accepting, waits for every connection's thread and
  // closes the descriptors. An owner whose serve function waits on state of its own wakes it
  // first.
  void stop();

 private:
  void accept_loop();

  Serve serve_;
  int port_ = 0;
  base::UniqueFd listen_fd_;
  std::atomic<int> connections_{0};

  std::mutex mu_;
  bool stopping_ = false;             // guarded by mu_
  std::vector<base::UniqueFd> fds_;   // guarded by mu_: every descriptor to shut down
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

// Sends all of `data` on the socket `fd` (never raising SIGPIPE); false when it cannot.
bool send_all(int fd, std::string_view data);

}  // namespace vesk::http::testing
