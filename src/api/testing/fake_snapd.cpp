#include "api/testing/fake_snapd.hpp"

#include <utility>

namespace vesk::api::testing {

namespace {

using http::testing::AfterAnswer;
using http::testing::HttpAnswer;

// The test peer's form of a fake snapd answer.
HttpAnswer toHTTP(const FakeAnswer& a) {
  HttpAnswer out = http::testing::http_answer(a.status, a.body, a.headers);
  out.delay = a.delay;
  out.body_delay = a.bodyDelay;
  switch (a.mode) {
    case FakeAnswer::Mode::answer:
      break;
    case FakeAnswer::Mode::stall_after_headers:
      out.body_delay = base::Nanos::zero();  // headers and the start of the body go at once
      out.after = AfterAnswer::hold;
      break;
    case FakeAnswer::Mode::close_without_answer:
      out.raw = "";
      out.after = AfterAnswer::close;
      break;
    case FakeAnswer::Mode::never_answer:
      out.raw = "";
      out.after = AfterAnswer::hold;
      break;
    case FakeAnswer::Mode::raw:
      out.raw = a.body;
      out.after = AfterAnswer::close;
      break;
  }
  return out;
}

}  // namespace

FakeAnswer jsonAnswer(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

// Pastes the result in as it is, so it must be valid JSON: a text needs its own quotes.
FakeAnswer syncAnswer(const std::string& resultJSON) {
  return jsonAnswer(
      200, R"({"type":"sync","status-code":200,"status":"OK","result":)" + resultJSON + "}");
}

FakeAnswer errorAnswer(int status, const std::string& message) {
  std::string escaped;
  for (const char c : message) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return jsonAnswer(status, R"({"type":"error","status-code":)" + std::to_string(status) +
                                R"(,"status":")" + std::string(http::testing::http_reason(status)) +
                                R"(","result":{"message":")" + escaped + R"(","kind":""}})");
}

FakeAnswer textAnswer(int status, std::string body, std::string contentType) {
  FakeAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", std::move(contentType)}};
  a.body = std::move(body);
  return a;
}

FakeAnswer stalledAnswer(int status, std::string bodyStart, std::size_t declaredLength) {
  FakeAnswer a = jsonAnswer(status, std::move(bodyStart));
  a.mode = FakeAnswer::Mode::stall_after_headers;
  // More than is sent, so the client keeps waiting: with 24 bytes of body and 500 declared, 476
  // never come.
  a.headers.emplace_back("Content-Length", std::to_string(declaredLength));
  return a;
}

FakeAnswer neverAnswer() {
  FakeAnswer a;
  a.mode = FakeAnswer::Mode::never_answer;
  return a;
}

FakeAnswer closeWithoutAnswer() {
  FakeAnswer a;
  a.mode = FakeAnswer::Mode::close_without_answer;
  return a;
}

FakeSnapd::FakeSnapd()
    : peer_([this](const RecordedRequest& request) { return toHTTP(routeFor(request)(request)); },
            http::testing::HttpPeer::Transport::unix_socket, "snapd.socket") {}

void FakeSnapd::on(const std::string& method, const std::string& target, FakeAnswer answer) {
  on(method, target,
     Handler([answer = std::move(answer)](const RecordedRequest&) { return answer; }));
}

void FakeSnapd::on(const std::string& method, const std::string& target, Handler handler) {
  const std::lock_guard lock(mu_);
  // Assigns rather than inserts, so a later route for the same key replaces the earlier one.
  routes_[method + " " + target] = std::move(handler);
}

FakeSnapd::Handler FakeSnapd::routeFor(const RecordedRequest& request) const {
  const std::lock_guard lock(mu_);
  if (auto it = routes_.find(request.method + " " + request.target); it != routes_.end()) {
    return it->second;
  }
  // Tried second, so a route that names the query wins; without one, /v2/changes?select=ready
  // falls back to /v2/changes.
  if (auto it = routes_.find(request.method + " " + request.path); it != routes_.end()) {
    return it->second;
  }
  return [](const RecordedRequest&) { return errorAnswer(404, "not found"); };
}

}  // namespace vesk::api::testing
