#include "api/registration.hpp"

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/testing/fake_snapd.hpp"
#include "api/testing/fake_snapd_client.hpp"

namespace vesk::api {
namespace {

using testing::FakeAnswer;

constexpr const char* kRegistration = "/v2/vesk/provisioning/registration-data";

// Pins the document byte for byte. The cases separate an absent member from one that holds an
// empty object or JSON null: a nullptr claim gives {"claim":null}, while a payload with nothing
// set gives {}. Whitespace of the parsed input disappears, member order within it stays, and
// U+2028 is escaped along with <, > and &.
TEST(PayloadDocument, CompactMembersInOrderAndEmptyOnesLeftOut) {
  // Parses into ordered_json, as plain json would sort the keys and put "arch" before "cores".
  const auto parsed = [](const char* text) { return nlohmann::ordered_json::parse(text); };
  const struct {
    RegistrationPayload payload;
    std::string want;
  } cases[] = {
      {{.Claim = parsed(R"( { "token" : "ABCD-EFGH-JKLM" } )"),
        .Hardware = parsed("{\n  \"cpu\": {\"cores\": 4, \"arch\": \"arm64\"},\n  "
                           "\"note\": \"a<b & c>d\u2028\"\n}"),
        .Software = std::nullopt,
        .Collector = parsed(R"({"name":"vesk-provisioning", "version":"1.0"})"),
        .CollectedAt = "2025-01-02T03:04:05.5Z"},
       R"({"claim":{"token":"ABCD-EFGH-JKLM"},"hardware":{"cpu":{"cores":4,"arch":"arm64"},)"
       R"("note":"a\u003cb \u0026 c\u003ed\u2028"},)"
       R"("collector":{"name":"vesk-provisioning","version":"1.0"},)"
       R"("collected_at":"2025-01-02T03:04:05.5Z"})"},
      {{.Hardware = nlohmann::ordered_json::object(), .Collector = parsed("[1, 2]")},
       R"({"hardware":{},"collector":[1,2]})"},
      {{.Software = "s"}, R"({"software":"s"})"},
      {{.Claim = nullptr}, R"({"claim":null})"},
      {{.CollectedAt = "<&>"}, R"({"collected_at":"\u003c\u0026\u003e"})"},
      {{}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(payloadDocument(c.payload), c.want);
}

class Registration : public testing::FakeSnapdClient {};

TEST_F(Registration, PostsSendExactlyTheDocumentAsJsonWithContentLength) {
  // One route serves both calls below: they differ in the body they post, not in the path.
  snapd_.on("POST", kRegistration, testing::jsonAnswer(200, R"({"type":"sync","result":null})"));
  ASSERT_TRUE(client_->PostRegistrationData(
      ctx_, {.Hardware = nlohmann::ordered_json{{"a", 1}}, .CollectedAt = "2025-01-02T03:04:05Z"}));
  ASSERT_TRUE(client_->ForgetRegistrationData(ctx_));

  const auto sent = snapd_.requests();
  // Stops the test here on a wrong count, because the lines below index both requests.
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].body, R"({"hardware":{"a":1},"collected_at":"2025-01-02T03:04:05Z"})");
  EXPECT_EQ(sent[1].body, R"({"action":"forget"})");
  // Braces and colon make 3 bytes and the two quoted words 8 each, 3 + 16 = 19, so no newline or
  // padding follows the document.
  EXPECT_EQ(sent[1].body.size(), 19U);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kRegistration);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_FALSE(r.chunked);
    // Without an Expect header the body is sent without waiting for an interim answer.
    EXPECT_FALSE(r.header("Expect"));
  }
}

// Any status but 200 is a failure, even 202. snapd's own message is shown when there is a
// non-empty one; an empty or missing message, a result of another shape, a body that is not JSON
// and one that stalls all fall back to the status. A connection closed without an answer has no
// status, so the transport's error is shown instead.
TEST_F(Registration, PostFailures) {
  const struct {
    const char* name;
    FakeAnswer answer;
    std::string error;
  } cases[] = {
      {"202 with an empty body", testing::textAnswer(202, ""),
       "snapd: POST registration-data returned status 202"},
      {"400 with a message", testing::errorAnswer(400, "cannot accept payload"),
       "snapd: cannot accept payload (status 400)"},
      {"error envelope with an empty message", testing::errorAnswer(500, ""),
       "snapd: POST registration-data returned status 500"},
      {"result without a message",
       testing::jsonAnswer(403, R"({"type":"error","result":{"kind":"x"}})"),
       "snapd: POST registration-data returned status 403"},
      {"result that is a list", testing::jsonAnswer(400, R"({"type":"error","result":["m"]})"),
       "snapd: POST registration-data returned status 400"},
      {"body not JSON", testing::textAnswer(500, "<html>oops</html>"),
       "snapd: POST registration-data returned status 500"},
      {"body stalls", testing::stalledAnswer(400, R"({"result":)", 100),
       "snapd: POST registration-data returned status 400"},
      {"closed without answer", testing::closeWithoutAnswer(),
       "snapd: request failed: Post \"http://localhost/v2/vesk/provisioning/registration-data\": "
       "Empty reply from server"},
  };
  for (const auto& c : cases) {
    snapd_.on("POST", kRegistration, c.answer);
    // Both calls must word each failure alike, so they share one expected text.
    for (const bool forget : {false, true}) {
      // The fake's record grows across cases, so the growth is compared rather than the total: in
      // the first case the post takes it from 0 to 1 and the forget from 1 to 2.
      const std::size_t before = snapd_.requests().size();
      auto got =
          forget ? client_->ForgetRegistrationData(ctx_) : client_->PostRegistrationData(ctx_, {});
      // An expected holds an error only on failure, so this must stop the test before error() is
      // read.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name << (forget ? " (forget)" : " (post)");
      // Never sent twice, not even when snapd drops the connection unanswered.
      EXPECT_EQ(snapd_.requests().size(), before + 1) << c.name;
    }
  }
}

// Trailing slashes are removed before the test for emptiness, so "///" and "/" end in the same
// error as a missing, null or empty url. Unlike the posts, a failure here whose body is not JSON
// is reported as a decoding error without its status. A missing result is an error of its own,
// whereas a null one decodes to an empty url.
TEST_F(Registration, StoreUrl) {
  const struct {
    const char* name;
    FakeAnswer answer;
    std::string want;  // the URL, or the error text
    bool ok;
  } cases[] = {
      {"trailing slashes removed", testing::syncAnswer(R"({"url":"https://store.example/api//"})"),
       "https://store.example/api", true},
      {"type is not looked at",
       testing::jsonAnswer(200, R"({"type":"async","result":{"url":"http://s"}})"), "http://s",
       true},
      {"404 with a message", testing::errorAnswer(404, "not found"),
       "snapd: not found (status 404)", false},
      {"500 without a message",
       testing::jsonAnswer(500, R"({"type":"error","result":{"message":""}})"),
       "snapd: GET /v2/vesk/appstore-url returned status 500", false},
      {"500 whose result is not an object",
       testing::jsonAnswer(500, R"({"type":"error","result":7})"),
       "snapd: GET /v2/vesk/appstore-url returned status 500", false},
      {"404 whose body is not JSON", testing::textAnswer(404, "404 page not found"),
       "snapd: decode response: ", false},
      {"200 without result", testing::jsonAnswer(200, R"({"type":"sync"})"),
       "snapd: decode result: no result in the response", false},
      {"200 result not an object", testing::syncAnswer(R"(["u"])"),
       "snapd: decode result: json: cannot unmarshal array into value of type api.appstoreURLResp",
       false},
      {"200 url not text", testing::syncAnswer(R"({"url":5})"),
       "snapd: decode result: json: cannot unmarshal number into field \"url\" of type string",
       false},
      {"200 result null", testing::syncAnswer("null"), "snapd: empty Appstore URL", false},
      {"200 url missing", testing::syncAnswer(R"({"other":1})"), "snapd: empty Appstore URL",
       false},
      {"200 url null", testing::syncAnswer(R"({"url":null})"), "snapd: empty Appstore URL", false},
      {"200 url empty", testing::syncAnswer(R"({"url":""})"), "snapd: empty Appstore URL", false},
      {"200 url of slashes only", testing::syncAnswer(R"({"url":"///"})"),
       "snapd: empty Appstore URL", false},
      {"200 url one slash", testing::syncAnswer(R"({"url":"/"})"), "snapd: empty Appstore URL",
       false},
      {"body stalls", testing::stalledAnswer(200, R"({"type":"sync")", 100),
       "snapd: decode response: Get \"http://localhost/v2/vesk/appstore-url\": read body: body not "
       "complete within 300ms: Client.Timeout exceeded",
       false},
  };
  for (const auto& c : cases) {
    snapd_.on("GET", "/v2/vesk/appstore-url", c.answer);
    auto got = client_->GetStoreURL(ctx_);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Such an expectation is a prefix and is matched as one. In this table that is the 404 whose
      // body is not JSON.
      if (c.want.ends_with(": ")) {  // the rest is the JSON parser's text
        EXPECT_TRUE(got.error().message().starts_with(c.want))
            << c.name << ": " << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(), c.want) << c.name;
      }
    }
  }
  // Looks at the request of the last case: a plain path with no query and no body.
  EXPECT_EQ(snapd_.requests().back().target, "/v2/vesk/appstore-url");
  EXPECT_EQ(snapd_.requests().back().body, "");
}

}  // namespace
}  // namespace vesk::api
