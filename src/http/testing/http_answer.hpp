#pragma once

// What a test's HTTP peer writes back for one request: an answer by the rules, or one of the ways
// a server misbehaves (a stall, a hang-up, a slow or endless body, bytes that are no HTTP).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "http/http.hpp"

namespace vesk::http::testing {

// What becomes of the connection once the answer is written.
enum class AfterAnswer : std::uint8_t {
  keep_alive,  // read the next request on it
  close,       // close it
  hold,        // keep it open and silent until the peer shuts down
};

struct HttpAnswer {
  int status = 200;
  HttpHeaders headers;  // "Content-Length" is added unless given here
  std::string body;
  // When set, written as it stands in place of the status line, the headers and the body (empty:
  // nothing at all is written).
  std::optional<std::string> raw;
  // When not empty, written again and again after the rest until the connection fails: a body
  // that never ends.
  std::string repeat;
  base::Nanos delay{0};       // before anything is written
  base::Nanos body_delay{0};  // between the headers and the body
  AfterAnswer after = AfterAnswer::keep_alive;
};

// An answer of `status` with `body` and these headers, on a connection kept alive.
HttpAnswer http_answer(int status, std::string body = "", HttpHeaders headers = {});
// Writes `bytes` as they stand and then does `after`.
HttpAnswer raw_answer(std::string bytes, AfterAnswer after = AfterAnswer::close);
// Closes the connection without a byte of answer.
HttpAnswer hang_up();
// Keeps the connection open and silent until the peer shuts down.
HttpAnswer silence();

// The reason phrase the peer writes after `status` ("Status" for the codes it has no name for).
std::string_view http_reason(int status);

// The status line and headers of `answer` (Content-Length added unless given), blank line
// included.
std::string answer_head(const HttpAnswer& answer);

}  // namespace vesk::http::testing
