/*
 * Builds the answers a test peer sends back and renders their heads as text. An answer is either
 * assembled from status, headers and body, or carries raw bytes; hang_up and silence are raw
 * answers of no bytes that differ in what becomes of the connection. answer_head reads the
 * assembled parts alone and ignores `raw`.
 */
#include "http/testing/http_answer.hpp"

#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace vesk::http::testing {

using base::iequals;

std::string_view http_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

HttpAnswer http_answer(int status, std::string body, HttpHeaders headers) {
  HttpAnswer a;
  a.status = status;
  a.headers = std::move(headers);
  a.body = std::move(body);
  return a;
}

HttpAnswer raw_answer(std::string bytes, AfterAnswer after) {
  HttpAnswer a;
  a.raw = std::move(bytes);
  a.after = after;
  return a;
}

HttpAnswer hang_up() {
  return raw_answer("", AfterAnswer::close);
}

HttpAnswer silence() {
  return raw_answer("", AfterAnswer::hold);
}

std::string answer_head(const HttpAnswer& answer) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     std::string(http_reason(answer.status)) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : answer.headers) {
    has_length = has_length || iequals(name, "Content-Length");
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // Counts `body` alone: "hello" gives 5, whatever `repeat` holds. A test whose endless body is to
  // be read past that gives its own length header.
  if (!has_length) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  return head + "\r\n";
}

}  // namespace vesk::http::testing
