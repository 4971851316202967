/*
 * Checks the assertion header parser and both ways of fetching the serial assertion. The parser
 * tests hand text straight to parseAssertionHeaders and compare the whole map or the error text.
 * The fetching tests run once per Asker: each sets an answer on a fake snapd, calls ask() and
 * compares the result or the complete error message. As one set of expectations serves both
 * askers, a change to the wording or the request of just one of them fails here.
 */
#include "api/assertion.hpp"

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/testing/fake_snapd.hpp"

namespace vesk::api {
namespace {

using namespace std::chrono_literals;
using Headers = std::map<std::string, std::string>;

TEST(ParseAssertionHeaders, HeaderBlockRules) {
  // Continuations are joined by a line feed plus the line without its leading blanks, so an empty
  // value followed by AAA and BBB becomes "\nAAA\nBBB". A line of three spaces is not an empty
  // line: it doesn't end the block, and it adds a bare line feed to the value before it. A line
  // without a colon leaves the current header as it was, which is why "more" still lands on k.
  const struct {
    const char* name;
    std::string text;
    Headers want;
  } cases[] = {
      {"five headers, then the body is not read",
       "type: serial\nbrand-id: vesk\nmodel: gadget-1\nserial: A1B2\n"
       "timestamp: 2025-01-02T03:04:05+01:00\n\nbody-key: not a header\nsign: x\n",
       {{"type", "serial"},
        {"brand-id", "vesk"},
        {"model", "gadget-1"},
        {"serial", "A1B2"},
        {"timestamp", "2025-01-02T03:04:05+01:00"}}},
      {"empty value with continuation lines",
       "device-key:\n    AAA\n    BBB\nserial: 1\n",
       {{"device-key", "\nAAA\nBBB"}, {"serial", "1"}}},
      {"continuation keeps trailing white space and drops tabs in front",
       "k: v\n\t \tmore  \n",
       {{"k", "v\nmore  "}}},
      {"continuation before any header is ignored", "  orphan\nk: v\n", {{"k", "v"}}},
      {"line without colon is skipped and the header before it continues",
       "k: v\nno colon here\n  more\n",
       {{"k", "v\nmore"}}},
      {"carriage returns before line feeds",
       "a: 1\r\nb: 2\r\n\r\nc: 3\r\n",
       {{"a", "1"}, {"b", "2"}}},
      {"empty text", "", {}},
      {"first line empty", "\nk: v\n", {}},
      {"repeated key keeps the later value", "k: 1\nk: 2\n", {{"k", "2"}}},
      {"line of spaces appends one line feed", "k: v\n   \nn: 1", {{"k", "v\n"}, {"n", "1"}}},
      {"key and value are trimmed, later colons kept",
       "sp ace :  a:b:c  \n",
       {{"sp ace", "a:b:c"}}},
      {"last line needs no line feed", "k: v", {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    auto got = parseAssertionHeaders(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseAssertionHeaders, LinesOfTheHeaderBlockMustBeShorterThanOneMebibyte) {
  constexpr std::size_t mib = 1U << 20U;
  // That is 1048572 characters, which with "k: " make 1048575 before the line feed. The parser
  // refuses a line from 1048576 on, not counting the feed, so one more character tips it over.
  const std::string longest(mib - 1 - 3, 'x');  // "k: " + value + "\n" is exactly 1 MiB
  auto fits = parseAssertionHeaders("k: " + longest + "\nn: 1\n");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->at("k").size(), longest.size());
  EXPECT_TRUE(parseAssertionHeaders("k: " + longest));  // last line, no line feed

  // The limit holds with or without a final line feed. The line of spaces shows that length is
  // checked before the line is taken as a continuation and trimmed.
  for (const std::string& text : {"a: 1\nk: " + longest + "x\n", "k: " + longest + "x",
                                  "a: 1\n" + std::string(mib + 10, ' ') + "\n"}) {
    auto too_long = parseAssertionHeaders(text);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(),
              "line too long: a header line must be shorter than 1048576 bytes");
  }
  // Nothing after the empty line is read, whatever its length.
  EXPECT_TRUE(parseAssertionHeaders("a: 1\n\n" + std::string(2 * mib, 'x')));
}

TEST(SerialAssertion, AccessorsReadTheirHeaders) {
  const SerialAssertion a{.Raw = "",
                          .Headers = {{"serial", "S"}, {"brand-id", "B"}, {"model", "M"}}};
  EXPECT_EQ(a.Serial(), "S");
  EXPECT_EQ(a.BrandID(), "B");
  EXPECT_EQ(a.Model(), "M");
  // With no headers at all an accessor gives empty text instead of failing.
  const SerialAssertion none;
  EXPECT_EQ(none.Serial(), "");
}

// The two ways of asking for the serial assertion: the client's, and the one without the HTTP
// client that the start-up check uses (quickSerialAssertion). They answer alike.
enum class Asker : std::uint8_t { client, quick };

class GetSerialAssertion : public ::testing::TestWithParam<Asker> {
 protected:
  // Both branches use the same socket and the same 1 s limit. The limit matters to the expected
  // texts: the stalled body case names it as 1000ms.
  base::Result<SerialAssertion> ask() const {
    const std::vector<ClientOption> options{WithSocketPath(snapd_.socketPath()), WithTimeout(1s)};
    if (GetParam() == Asker::quick) {
      return quickSerialAssertion({.socketPath = snapd_.socketPath(), .timeout = 1s});
    }
    return NewClient(options)->GetSerialAssertion(base::Context::background());
  }

  // GoogleTest builds a new fixture for each test, so the requests recorded here come from the
  // running test alone.
  testing::FakeSnapd snapd_;
};

// The generated names become part of the test names, so they must be unique and hold only
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Asked, GetSerialAssertion, ::testing::Values(Asker::client, Asker::quick),
                         [](const auto& info) {
                           return info.param == Asker::quick ? "quick" : "client";
                         });

TEST_P(GetSerialAssertion, ReadsTheAssertionAsText) {
  const std::string text =
      "type: serial\nauthority-id: vesk\nbrand-id: vesk\nmodel: gadget-1\nserial: 0042\n"
      "timestamp: 2025-01-02T03:04:05Z\nbody-length: 0\n\nSIGNATURE\n";
  snapd_.on("GET", "/v2/model/serial",
            testing::textAnswer(200, text, "application/x.ubuntu.assertion"));
  auto got = ask();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Raw, text);
  EXPECT_EQ(got->Serial(), "0042");
  EXPECT_EQ(got->BrandID(), "vesk");
  EXPECT_EQ(got->Model(), "gadget-1");
  // Seven lines stand before the empty line; SIGNATURE comes after it and is not counted.
  EXPECT_EQ(got->Headers.size(), 7U);

  const auto sent = snapd_.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/v2/model/serial");
  EXPECT_EQ(sent[0].header("Accept"), "application/x.ubuntu.assertion");
  EXPECT_EQ(sent[0].header("Host"), "localhost");
  // Comparing the whole head also pins the order of the headers and rules out extra ones, such as
  // a User-Agent added by the HTTP library.
  EXPECT_EQ(sent[0].head,
            "GET /v2/model/serial HTTP/1.1\r\nHost: localhost\r\n"
            "Accept: application/x.ubuntu.assertion\r\n\r\n");
}

TEST_P(GetSerialAssertion, Failures) {
  // The line has 1048579 bytes, over the parser's limit but far below the 8 MiB cap on an answer.
  // The case past the cap also has an overlong line, yet it reports the cap, because the body is
  // read before it is parsed.
  const std::string mib_line = "k: " + std::string(1U << 20U, 'x') + "\n";
  const struct {
    const char* name;
    testing::FakeAnswer answer;
    std::string error;
  } cases[] = {
      {"404 is ErrNoSerial", testing::errorAnswer(404, "no serial"),
       "snapd: no serial assertion yet"},
      {"other status", testing::errorAnswer(500, "boom"),
       "snapd: GET /v2/model/serial returned status 500"},
      // The body is never read: a server that stalls after the headers does not delay the answer.
      {"other status, body stalls", testing::stalledAnswer(500, "{", 1000),
       "snapd: GET /v2/model/serial returned status 500"},
      {"404, body stalls", testing::stalledAnswer(404, "{", 1000),
       "snapd: no serial assertion yet"},
      {"body stalls", testing::stalledAnswer(200, "type: serial\n", 1000),
       "snapd: read assertion body: Get \"http://localhost/v2/model/serial\": read body: body not "
       "complete within 1000ms: Client.Timeout exceeded"},
      {"header line too long", testing::textAnswer(200, mib_line),
       "snapd: parse serial assertion: line too long: a header line must be shorter than 1048576 "
       "bytes"},
      {"past the cap", testing::textAnswer(200, "serial: 7\n" + std::string(8U << 20U, ' ')),
       "snapd: read assertion body: Get \"http://localhost/v2/model/serial\": read body: answer "
       "larger than 8 MiB"},
      {"closed without answer", testing::closeWithoutAnswer(),
       "snapd: request failed: Get \"http://localhost/v2/model/serial\": Empty reply from server"},
  };
  for (const auto& c : cases) {
    // Each round depends on this answer taking the place of the one set before it for the same
    // path.
    snapd_.on("GET", "/v2/model/serial", c.answer);
    const auto start = std::chrono::steady_clock::now();
    auto got = ask();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // A 200 is left out because its body has to be read, so the stalled one runs into the time
    // limit.
    if (c.answer.status != 200) {
      EXPECT_LT(elapsed, 900ms) << c.name;  // reading the body would take 1 s
    }
  }
  auto missing = [&] {
    snapd_.on("GET", "/v2/model/serial", testing::errorAnswer(404, "x"));
    return ask();
  }();
  ASSERT_FALSE(missing);
  // The loop above compares only text. Callers tell a missing serial by the identity of the error,
  // which must also survive being wrapped.
  EXPECT_TRUE(base::is(missing.error(), ErrNoSerial));
  EXPECT_TRUE(base::is(base::Error::wrap("observe: ", missing.error()), ErrNoSerial));
}

TEST_P(GetSerialAssertion, WithoutSerialHeaderTheSerialIsEmpty) {
  // A missing serial header is not an error of the parser or the request, so a caller has to test
  // for the empty serial itself.
  snapd_.on("GET", "/v2/model/serial", testing::textAnswer(200, "type: serial\nmodel: m\n"));
  auto got = ask();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Serial(), "");
  EXPECT_EQ(got->Model(), "m");
}

}  // namespace
}  // namespace vesk::api
