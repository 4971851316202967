#include "provision/entry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "http/testing/http_peer.hpp"
#include "http/testing/loopback.hpp"

namespace vesk::provision {
namespace {

using namespace std::chrono_literals;
using http::testing::AfterAnswer;
using http::testing::hang_up;
using http::testing::http_answer;
using http::testing::HttpAnswer;
using http::testing::HttpPeer;
using http::testing::raw_answer;
using http::testing::ReceivedRequest;
using http::testing::silence;

std::string assertionWithSerial(const std::string& serialLine) {
  return "type: serial\nauthority-id: vesk\nbrand-id: vesk\nmodel: gadget-1\n" + serialLine +
         "device-key: AcbBTQRWhcGAARAA\n  continued\ntimestamp: 2026-01-31T08:15:00Z\n"
         "body-length: 0\n\nAcLBUgQAAQoABgUCZ5zBkwAA\n";
}

const std::string kAssertion = assertionWithSerial("serial: VSK-7Q4M-0001\n");
const http::HttpHeaders kAssertionType{{"Content-Type", "application/x.ubuntu.assertion"}};

// The check's one decision for every answer snapd (or whatever holds its socket) may give: only
// a serial assertion with a serial ends the program at once; everything else lets the flow go
// on, and nothing holds the check past its time limit.
TEST(AlreadyRegistered, Decisions) {
  constexpr auto limit = 300ms;
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < kAssertion.size(); at += 16) {
    const std::string piece = kAssertion.substr(at, 16);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  HttpAnswer late = http_answer(200, kAssertion, kAssertionType);
  late.delay = limit + 200ms;
  HttpAnswer endless = raw_answer("HTTP/1.1 200 OK\r\n\r\n" + kAssertion);
  endless.repeat = "x: " + std::string(4096, 'y') + "\n";  // ended by the cap on the body

  // A case's time limit is `limit` where it is the time limit that must end the check, a
  // generous one elsewhere, so that a slow machine cannot turn a wrong decision into the right
  // one by running out of time.
  constexpr auto generous = 5s;
  const struct {
    const char* name;
    HttpAnswer answer;
    bool registered;
    base::Nanos timeout = generous;
  } cases[] = {
      {"serial", http_answer(200, kAssertion, kAssertionType), true},
      {"serial, chunked", raw_answer(chunked), true},
      {"serial, to the end of the connection", raw_answer("HTTP/1.0 200 OK\r\n\r\n" + kAssertion),
       true},
      {"empty serial", http_answer(200, assertionWithSerial("serial: \n"), kAssertionType), false},
      {"no serial header", http_answer(200, assertionWithSerial(""), kAssertionType), false},
      {"404", http_answer(404, R"({"type":"error","status-code":404,"result":{}})"), false},
      {"500 with an assertion", http_answer(500, kAssertion, kAssertionType), false},
      {"garbage", raw_answer(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)),
       false},
      {"not an assertion", http_answer(200, "<html>serial: no</html>"), false},
      {"over the cap", http_answer(200, kAssertion + std::string(8U << 20U, ' ')), false},
      {"late", late, false, limit},
      {"stalls in the body",
       raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + kAssertion.substr(0, 40),
                  AfterAnswer::hold),
       false, limit},
      {"closed in the body",
       raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + kAssertion), false},
      {"closed without an answer", hang_up(), false},
      {"silent", silence(), false, limit},
      {"never ends", endless, false},
  };
  for (const auto& c : cases) {
    const HttpPeer peer([&c](const ReceivedRequest&) { return c.answer; });
    const auto start = std::chrono::steady_clock::now();
    const bool registered =
        alreadyRegistered({.socketPath = peer.socket_path(), .timeout = c.timeout});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(registered, c.registered) << c.name;
    if (c.timeout == limit) {
      EXPECT_GE(elapsed, limit) << c.name;  // it was the limit that ended it
      EXPECT_LT(elapsed, limit + 1s) << c.name;
    } else {
      EXPECT_LT(elapsed, generous) << c.name;
    }
    const auto asked = peer.requests();
    ASSERT_EQ(asked.size(), 1U) << c.name;
    EXPECT_EQ(asked[0].head,
              "GET /v2/model/serial HTTP/1.1\r\nHost: localhost\r\n"
              "Accept: application/x.ubuntu.assertion\r\n\r\n");
  }
}

TEST(AlreadyRegistered, NoSnapdIsNotRegistered) {
  const base::testing::TempDir dir("vesk-registered");
  for (const std::string& socket :
       {dir / "missing.socket", http::testing::refusing_unix_socket(dir / "refusing.socket")}) {
    EXPECT_FALSE(alreadyRegistered({.socketPath = socket, .timeout = 1s})) << socket;
  }
}

}  // namespace
}  // namespace vesk::provision
