#include "http/http_response_reader.hpp"

#include <utility>

#include "base/text.hpp"

namespace vesk::http {

using base::size_text;
using base::trim;

namespace {

// What http_parser's callbacks return to go on, to have the body skipped (from
// on_headers_complete) and to stop with an error.
constexpr int kGoOn = 0;
constexpr int kSkipBody = 1;
constexpr int kStop = -1;

HttpResponseReader& reader_of(http_parser* parser) {
  return *static_cast<HttpResponseReader*>(parser->data);
}

}  // namespace

HttpResponseReader::HttpResponseReader(std::size_t max_body_bytes, bool head_request)
    : max_body_bytes_(max_body_bytes), head_request_(head_request) {
  http_parser_init(&parser_, HTTP_RESPONSE);
}

void HttpResponseReader::fail(std::string why) {
  if (!failure_) failure_ = std::move(why);
}

int HttpResponseReader::on_header_field(http_parser* parser, const char* at, std::size_t length) {
  HttpResponseReader& r = reader_of(parser);
  if (r.headers_done_) return kGoOn;  // a trailer after a chunked body
  if (r.in_value_ || r.headers_.empty()) r.headers_.emplace_back();
  r.in_value_ = false;
  r.headers_.back().first.append(at, length);
  return kGoOn;
}

int HttpResponseReader::on_header_value(http_parser* parser, const char* at, std::size_t length) {
  HttpResponseReader& r = reader_of(parser);
  if (r.headers_done_) return kGoOn;
  if (r.headers_.empty()) return kGoOn;  // the parser sends no value before a name
  r.in_value_ = true;
  r.headers_.back().second.append(at, length);
  return kGoOn;
}

int HttpResponseReader::on_headers_complete(http_parser* parser) {
  HttpResponseReader& r = reader_of(parser);
  const int status = static_cast<int>(parser->status_code);
  if (status < 100) {  // http_parser takes one or two digits as well
    r.fail("malformed HTTP answer: invalid status code");
    return kStop;
  }
  if (status < 200 && status != 101) {
    r.interim_ = true;  // a 100 Continue or another interim answer: the real one follows
    return kSkipBody;
  }
  for (auto& [name, value] : r.headers_) value = std::string(trim(value, " \t"));
  r.status_ = status;
  r.headers_done_ = true;
  if (r.head_request_) return kSkipBody;
  if ((parser->flags & F_CONTENTLENGTH) != 0U) {
    if (parser->content_length > r.max_body_bytes_) {
      r.fail("answer larger than " + size_text(r.max_body_bytes_));
      return kSkipBody;
    }
    r.declared_ = static_cast<std::size_t>(parser->content_length);
  }
  return kGoOn;
}

int HttpResponseReader::on_body(http_parser* parser, const char* at, std::size_t length) {
  HttpResponseReader& r = reader_of(parser);
  if (length > r.max_body_bytes_ - r.body_.size()) {
    r.fail("answer larger than " + size_text(r.max_body_bytes_));
    return kStop;
  }
  // A declared length is taken in one piece.
  if (r.body_.empty() && r.declared_ > length) r.body_.reserve(r.declared_);
  r.body_.append(at, length);
  return kGoOn;
}

int HttpResponseReader::on_message_complete(http_parser* parser) {
  HttpResponseReader& r = reader_of(parser);
  if (r.interim_) {
    r.interim_ = false;
    r.in_value_ = false;
    r.headers_.clear();
    return kGoOn;
  }
  r.complete_ = !r.failure_;     // a body skipped for its declared size is no answer
  http_parser_pause(parser, 1);  // whatever follows the answer is not read
  return kGoOn;
}

void HttpResponseReader::feed(std::string_view bytes) {
  if (bytes.empty() || complete_ || failure_) return;
  started_ = true;
  execute(bytes.data(), bytes.size());
}

void HttpResponseReader::feed_end() {
  if (complete_ || failure_) return;
  if (!started_) {
    fail("Empty reply from server");  // as libcurl says it
    return;
  }
  execute(nullptr, 0);  // no bytes: to http_parser, the end of the connection
  if (!complete_) fail("connection closed before the answer was complete");
}

void HttpResponseReader::execute(const char* data, std::size_t size) {
  static const http_parser_settings settings = [] {
    http_parser_settings s{};
    s.on_header_field = &HttpResponseReader::on_header_field;
    s.on_header_value = &HttpResponseReader::on_header_value;
    s.on_headers_complete = &HttpResponseReader::on_headers_complete;
    s.on_body = &HttpResponseReader::on_body;
    s.on_message_complete = &HttpResponseReader::on_message_complete;
    return s;
  }();
  parser_.data = this;
  (void)http_parser_execute(&parser_, &settings, data, size);
  if (complete_ || failure_) return;
  if (parser_.upgrade != 0U && headers_done_) {
    complete_ = true;  // what follows a switch of protocols is no longer HTTP
    return;
  }
  const auto error = static_cast<http_errno>(parser_.http_errno);
  if (error == HPE_INVALID_EOF_STATE) {
    fail("connection closed before the answer was complete");
  } else if (error != HPE_OK) {
    fail(std::string("malformed HTTP answer: ") + http_errno_description(error));
  }
}

}  // namespace vesk::http
