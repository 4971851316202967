/*
 * Checks a request before it is sent, words the failures of an exchange and holds its answer. The
 * validators return the first fault they meet, quoting a bad method or header name with its
 * control characters escaped. ExchangeErrors builds its prefix once from the request, so later
 * errors need only a phase and a cause. HttpResponse owns the body source and passes reads on to
 * it; moving a response hands that source over.
 */
#include "http/http.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/quote.hpp"
#include "base/text.hpp"

namespace vesk::http {

using base::Error;
using base::EscapedBytes;
using base::fail;
using base::quote_bytes;

const Error kClientTimeout("Client.Timeout exceeded");

namespace {

// "GET" -> "Get": how a failed request names its method in our error texts ("Get \"…\": …").
std::string method_title(std::string_view method) {
  // Needed because substr(1) throws std::out_of_range on an empty view.
  if (method.empty()) return {};
  return std::string(method.substr(0, 1)) + base::ascii_lower(method.substr(1));
}

bool is_token_char(char c) {
  // The cast matters: isalnum is undefined for a negative char, which bytes from 0x80 up are where
  // char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string millis_text(base::Nanos d) {
  // duration_cast drops the fraction, so 1.9 ms reads "1ms" and anything shorter than a
  // millisecond "0ms".
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

}  // namespace

std::string request_label(std::string_view method, std::string_view url) {
  return method_title(method) + " " + quote_bytes(url, EscapedBytes::c0_and_del);
}

base::Status validate_request_head(const HttpRequest& request) {
  // all_of holds for an empty string, hence the separate empty test.
  if (request.method.empty() || !std::ranges::all_of(request.method, is_token_char)) {
    return fail("invalid method " + quote_bytes(request.method, EscapedBytes::c0_and_del));
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::ranges::all_of(name, is_token_char)) {
      return fail("invalid header field name " + quote_bytes(name, EscapedBytes::c0_and_del));
    }
    // The explicit length 3 keeps the NUL in the set; without it the view would end at "\r\n".
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("invalid header field value for " + quote_bytes(name, EscapedBytes::c0_and_del));
    }
  }
  return {};
}

base::Status validate_url_bytes(std::string_view url) {
  if (std::ranges::any_of(url, [](char c) {
        // Compared as unsigned, so that UTF-8 bytes such as 0xc3 pass instead of counting as
        // negative and thus below 0x20.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return fail("invalid character in URL");
  }
  return {};
}

ExchangeErrors::ExchangeErrors(const HttpRequest& request)
    : prefix_(request_label(request.method, request.url) + ": ") {}

Error ExchangeErrors::failure(HttpPhase phase, std::string_view detail) const {
  return Error(prefix_ + (phase == HttpPhase::body ? "read body: " : "") + std::string(detail));
}

Error ExchangeErrors::wrapped(HttpPhase phase, const Error& cause) const {
  return Error::wrap(prefix_ + (phase == HttpPhase::body ? "read body: " : ""), cause);
}

Error ExchangeErrors::timed_out(HttpPhase phase, base::Nanos limit) const {
  const std::string within = millis_text(limit);
  return Error::wrap(prefix_ +
                         (phase == HttpPhase::body ? "read body: body not complete within " + within
                                                   : "no response headers within " + within) +
                         ": ",
                     kClientTimeout);
}

HttpResponse::HttpResponse(int status, HttpHeaders headers, std::unique_ptr<HttpBody> body)
    : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}

// The source is left with status 0, no headers and a null body.
HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : status_(std::exchange(other.status_, 0)),
      headers_(std::exchange(other.headers_, {})),
      body_(std::move(other.body_)) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  status_ = std::exchange(other.status_, 0);
  headers_ = std::exchange(other.headers_, {});
  // Destroys the body held until now, which abandons its exchange if unread.
  body_ = std::move(other.body_);
  return *this;
}

HttpResponse::~HttpResponse() = default;

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    // With duplicate names the earliest received wins.
    if (base::iequals(key, name)) return value;
  }
  return std::nullopt;
}

base::Result<std::string> HttpResponse::read_body() {
  // A moved-from response has no body and reads as empty text, not as an error.
  if (!body_) return std::string();
  return body_->read();
}

}  // namespace vesk::http
