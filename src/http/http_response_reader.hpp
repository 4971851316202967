#pragma once

// The reader of one HTTP/1.x answer as its bytes arrive, over the http_parser library: the
// status line and headers, then the body by its Content-Length, in chunks, or up to the end of
// the connection; interim 1xx answers are passed over. What it takes in is bounded: the head by
// the parser's limit (80 KiB), the body by a cap. Bytes after the answer are ignored.

#include <http_parser.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http.hpp"

namespace vesk::http {

class HttpResponseReader {
 public:
  // A reader of an answer whose body may hold up to `max_body_bytes`; an answer to a HEAD
  // request (`head_request`) has none, whatever its headers say.
  explicit HttpResponseReader(std::size_t max_body_bytes, bool head_request = false);

  // Takes the next bytes received. Once the answer is complete or broken, takes no more.
  void feed(std::string_view bytes);
  // The connection has ended: completes an answer whose body runs to the end of the connection,
  // and breaks one that is not whole.
  void feed_end();

  // Whether the status line and the headers have all arrived.
  bool headers_done() const { return headers_done_; }
  // Whether the whole answer has arrived, body included.
  bool complete() const { return complete_; }
  // Why the answer is broken ("malformed HTTP answer: …", "answer larger than 64 KiB", "connection
  // closed before the answer was complete", "Empty reply from server" for a connection that
  // ended without a byte); nothing while it is sound so far. Never both this and complete().
  const std::optional<std::string>& failure() const { return failure_; }

  int status() const { return headers_done_ ? status_ : 0; }
  // The headers of the final answer, in the order received.
  const HttpHeaders& headers() const { return headers_; }
  // Takes the headers out, once they are done: nothing changes them after that (a trailer is
  // not kept).
  HttpHeaders take_headers() { return std::move(headers_); }
  // The body received so far; whole once complete().
  std::string& body() { return body_; }

 private:
  static int on_header_field(http_parser* parser, const char* at, std::size_t length);
  static int on_header_value(http_parser* parser, const char* at, std::size_t length);
  static int on_headers_complete(http_parser* parser);
  static int on_body(http_parser* parser, const char* at, std::size_t length);
  static int on_message_complete(http_parser* parser);
  void execute(const char* data, std::size_t size);
  void fail(std::string why);

  http_parser parser_{};
  std::size_t max_body_bytes_;
  bool head_request_;
  bool started_ = false;   // a byte has arrived
  bool interim_ = false;   // the answer being read is an interim 1xx one
  bool in_value_ = false;  // the last piece of the head was part of a header's value
  bool headers_done_ = false;
  bool complete_ = false;
  int status_ = 0;
  HttpHeaders headers_;
  std::size_t declared_ = 0;  // the body's Content-Length, when given
  std::string body_;
  std::optional<std::string> failure_;
};

}  // namespace vesk::http
