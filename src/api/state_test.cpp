#include <gtest/gtest.h>

#include <functional>

#include "api/client.hpp"
#include "api/testing/fake_snapd.hpp"
#include "api/testing/fake_snapd_client.hpp"

namespace vesk::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

class StateQueries : public testing::FakeSnapdClient {};

// One state query: where it asks, how it reports a bad result, and a call that yields the error.
struct Query {
  const char* name;
  // Path with query, exactly as the client sends it; used both as the route on the fake and, after
  // the localhost prefix, as the URL in error texts.
  std::string target;
  std::string decodeError;
  std::string resultType;
  std::function<base::Status(const Client&, const base::Context&)> call;
};

std::vector<Query> queries() {
  // Drops the value and keeps just the error, so that queries with different result types fit the
  // one call signature.
  const auto status_of = [](const auto& result) -> base::Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // The lambdas copy status_of, since they are called after this function has returned.
  return {
      {"GetSystemInfo", "/v2/system-info", "snapd: decode system-info: ", "api.SystemInfo",
       [=](const Client& c, const base::Context& x) { return status_of(c.GetSystemInfo(x)); }},
      {"IsSeeded", "/v2/debug?aspect=seeding", "snapd: decode seeding info: ", "api.seedingResp",
       [=](const Client& c, const base::Context& x) { return status_of(c.IsSeeded(x)); }},
      {"GetChanges", "/v2/changes?select=in-progress", "snapd: decode changes: ", "[]api.Change",
       [=](const Client& c, const base::Context& x) {
         return status_of(c.GetChanges(x, "in-progress"));
       }},
      {"GetChange", "/v2/changes/42", "snapd: decode change: ", "api.Change",
       [=](const Client& c, const base::Context& x) { return status_of(c.GetChange(x, "42")); }},
      {"GetWarnings", "/v2/warnings", "snapd: decode warnings: ", "[]api.Warning",
       [=](const Client& c, const base::Context& x) { return status_of(c.GetWarnings(x)); }},
  };
}

// Makes 80 calls, 5 queries times 16 answers. The stalled and the silent answer run into the
// timeout for every query, so the test spends about 3 seconds waiting. Only the two cases with
// {decode} get as far as the result.
TEST_F(StateQueries, Failures) {
  // `error` may hold {url} for the request URL, {decode} for the query's decode error and {type}
  // for the type of its result; one
  // ending in ": " is a prefix before a text of the JSON parser.
  const struct {
    const char* name;
    FakeAnswer answer;
    // Where the envelope has no status-code, the status shown is the HTTP one, as in the case
    // without a type: 500.
    std::string error;
  } cases[] = {
      {"closed without answer", testing::closeWithoutAnswer(),
       "snapd: request failed: Get \"{url}\": Empty reply from server"},
      {"empty body", testing::textAnswer(200, ""), "snapd: decode response: EOF"},
      {"body not JSON", testing::textAnswer(200, "<html>"), "snapd: decode response: "},
      {"truncated envelope", testing::jsonAnswer(200, R"({"type":"sync","result":{"a")"),
       "snapd: decode response: unexpected EOF"},
      {"envelope not an object", testing::jsonAnswer(200, R"(["sync"])"),
       "snapd: decode response: json: cannot unmarshal array into value of type api.snapdEnvelope"},
      {"type not text", testing::jsonAnswer(200, R"({"type":1,"result":{}})"),
       "snapd: decode response: json: cannot unmarshal number into field \"type\" of type string"},
      {"status-code with a fraction",
       testing::jsonAnswer(200, R"({"type":"sync","status-code":200.5})"),
       "snapd: decode response: json: cannot unmarshal number 200.5 into field \"status-code\" of "
       "type int64"},
      {"async answer",
       testing::jsonAnswer(202, R"({"type":"async","status-code":202,"change":"7"})"),
       "snapd: unexpected response type=async status=202"},
      {"200 but async", testing::jsonAnswer(200, R"({"type":"async","result":null})"),
       "snapd: unexpected response type=async status=200"},
      {"error answer, message not shown", testing::errorAnswer(401, "access denied"),
       "snapd: unexpected response type=error status=401"},
      {"no type", testing::jsonAnswer(500, R"({"result":{}})"),
       "snapd: unexpected response type= status=500"},
      {"null envelope", testing::jsonAnswer(200, "null"),
       "snapd: unexpected response type= status=200"},
      {"no result", testing::jsonAnswer(200, R"({"type":"sync","status-code":200})"),
       "{decode}no result in the response"},
      {"result of the wrong shape", testing::syncAnswer(R"("text")"),
       "{decode}json: cannot unmarshal string into value of type {type}"},
      {"body stalls", testing::stalledAnswer(200, R"({"type":"sync","result":)", 500),
       "snapd: decode response: Get \"{url}\": read body: body not complete within 300ms: "
       "Client.Timeout exceeded"},
      {"no answer", testing::neverAnswer(),
       "snapd: request failed: Get \"{url}\": no response headers within 300ms: Client.Timeout "
       "exceeded"},
  };
  // Replaces the first occurrence of each placeholder, so a text may hold each one once at most.
  // For GetChanges, "{decode}json: cannot unmarshal string into value of type {type}" becomes
  // "snapd: decode changes: json: cannot unmarshal string into value of type []api.Change".
  const auto fill = [](std::string text, const Query& q) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{url}", "http://localhost" + q.target},
          {"{decode}", q.decodeError},
          {"{type}", q.resultType}}) {
      if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
    }
    return text;
  };
  for (const auto& q : queries()) {
    for (const auto& c : cases) {
      snapd_.on("GET", q.target, c.answer);
      const auto start = std::chrono::steady_clock::now();
      auto got = q.call(*client_, ctx_);
      ASSERT_FALSE(got) << q.name << ": " << c.name;
      const std::string want = fill(c.error, q);
      // Just the case with the HTML body takes this branch, which leaves the JSON parser's wording
      // open.
      if (want.ends_with(": ")) {
        EXPECT_TRUE(got.error().message().starts_with(want))
            << q.name << ": " << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(), want) << q.name << ": " << c.name;
      }
      // Ten times the client's timeout leaves room for a slow machine, yet catches a call that
      // returns long after its timeout.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << q.name << ": " << c.name;
    }
  }
}

// Results that are valid JSON in a good envelope but have a wrong type inside. The texts show
// where decoding stopped: a bad list names []api.Change, a bad element api.Change, a bad field its
// own name and type.
TEST_F(StateQueries, ShapesThatFailDecoding) {
  const struct {
    const char* name;
    // Also picks the client method in the loop below, so a new target needs its own branch, or it
    // falls through to IsSeeded.
    std::string target;
    std::string result;
    std::string error;
  } cases[] = {
      {"changes: object for a list", "/v2/changes", R"({"id":"1"})",
       "snapd: decode changes: json: cannot unmarshal object into value of type []api.Change"},
      {"changes: element not an object", "/v2/changes", R"([{"id":"1"}, 5])",
       "snapd: decode changes: json: cannot unmarshal number into value of type api.Change"},
      {"change: ready not a bool", "/v2/changes/1", R"({"ready":"yes"})",
       "snapd: decode change: json: cannot unmarshal string into field \"ready\" of type bool"},
      {"change: task time not RFC 3339", "/v2/changes/1",
       R"({"tasks":[{"spawn-time":"yesterday"}]})",
       "snapd: decode change: json: field \"spawn-time\": parsing time \"yesterday\" as RFC "
       "3339: "},
      {"change: task log not texts", "/v2/changes/1", R"({"tasks":[{"log":[1]}]})",
       "snapd: decode change: json: cannot unmarshal number into field \"log\" of type string"},
      {"warnings: first-added not a time text", "/v2/warnings",
       R"([{"message":"m","first-added":17}])",
       "snapd: decode warnings: json: cannot unmarshal number into field \"first-added\" of type "
       "time"},
      {"system-info: managed not a bool", "/v2/system-info", R"({"managed":1})",
       "snapd: decode system-info: json: cannot unmarshal number into field \"managed\" of type "
       "bool"},
      {"seeding: seeded not a bool", "/v2/debug", R"({"seeded":"true"})",
       "snapd: decode seeding info: json: cannot unmarshal string into field \"seeded\" of type "
       "bool"},
  };
  for (const auto& c : cases) {
    // The route has no query, so it also serves IsSeeded, which asks for /v2/debug?aspect=seeding.
    snapd_.on("GET", c.target, testing::syncAnswer(c.result));
    // Starts as success and is overwritten by a failed call alone, so a query that wrongly
    // succeeds trips the assertion after the branches.
    base::Status got;
    if (c.target == "/v2/changes") {
      auto r = client_->GetChanges(ctx_, "");
      if (!r) got = std::unexpected(r.error());
    } else if (c.target == "/v2/changes/1") {
      auto r = client_->GetChange(ctx_, "1");
      if (!r) got = std::unexpected(r.error());
    } else if (c.target == "/v2/warnings") {
      auto r = client_->GetWarnings(ctx_);
      if (!r) got = std::unexpected(r.error());
    } else if (c.target == "/v2/system-info") {
      auto r = client_->GetSystemInfo(ctx_);
      if (!r) got = std::unexpected(r.error());
    } else {
      auto r = client_->IsSeeded(ctx_);
      if (!r) got = std::unexpected(r.error());
    }
    ASSERT_FALSE(got) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.error().message().starts_with(c.error))
          << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(StateQueries, DecodeRecords) {
  snapd_.on("GET", "/v2/system-info",
            testing::syncAnswer(
                R"({"series":"16","version":"2.57.6","os-release":{"id":"debian"},)"
                R"("on-classic":true,"managed":false,"build-id":"abc","confinement":"partial"})"));
  // Named with its query, so any other query from IsSeeded would get the 404 answer and fail the
  // test.
  snapd_.on("GET", "/v2/debug?aspect=seeding",
            testing::syncAnswer(
                R"({"seeded":true,"preseeded":false,"seed-start-time":"2025-01-01T00:00:00Z"})"));
  snapd_.on(
      "GET", "/v2/changes",
      testing::syncAnswer(
          R"([{"id":"1","kind":"seed","summary":"Initialize system state",)"
          R"("status":"Done","ready":true,"spawn-time":"2025-01-02T03:04:05.123456789+02:00",)"
          R"("ready-time":"2025-01-02T03:04:06Z","tasks":[{"id":"1","kind":"mark-seeded",)"
          R"("summary":"Mark system seeded","status":"Done","log":["a",null,"c"],)"
          R"("progress":{"done":1},"spawn-time":"2025-01-02T03:04:05Z","ready-time":null}]},)"
          R"({"id":"2","kind":"become-operational","status":"Doing","spawn-time":"2025-01-02T03:04:07Z"}])"));
  snapd_.on("GET", "/v2/warnings",
            testing::syncAnswer(
                R"([{"message":"too many <things> & more","first-added":"2025-01-02T03:04:05.5Z",)"
                R"("last-added":"2025-01-02T04:04:05Z","repeat-after":"24h0m0s"}])"));

  auto info = client_->GetSystemInfo(ctx_);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Series, "16");
  EXPECT_EQ(info->Version, "2.57.6");
  EXPECT_TRUE(info->OnClassic);
  EXPECT_FALSE(info->Managed);
  EXPECT_EQ(info->BuildID, "abc");
  EXPECT_EQ(info->SystemMode, "");
  EXPECT_EQ(info->Confinement, "partial");

  auto seeded = client_->IsSeeded(ctx_);
  ASSERT_TRUE(seeded);
  EXPECT_TRUE(*seeded);

  auto changes = client_->GetChanges(ctx_, "");
  ASSERT_TRUE(changes) << changes.error().message();
  ASSERT_EQ(changes->size(), 2U);
  const Change& seed = (*changes)[0];
  EXPECT_EQ(seed.Kind, "seed");
  EXPECT_TRUE(seed.Ready);
  // The +02:00 offset and all nine fraction digits must survive decoding; a conversion to UTC
  // would print 01:04:05.123456789Z as the time.
  EXPECT_EQ(base::format_rfc3339_nano(seed.SpawnTime), "2025-01-02T03:04:05.123456789+02:00");
  EXPECT_EQ(base::format_rfc3339_nano(seed.ReadyTime), "2025-01-02T03:04:06Z");
  ASSERT_EQ(seed.Tasks.size(), 1U);
  EXPECT_EQ(seed.Tasks[0].Summary, "Mark system seeded");
  // The null log entry becomes an empty text in its place, so the list keeps three entries.
  EXPECT_EQ(seed.Tasks[0].Log, (std::vector<std::string>{"a", "", "c"}));
  // A null time and, in the second change below, an absent one both give the zero time.
  EXPECT_TRUE(seed.Tasks[0].ReadyTime.is_zero());
  const Change& second = (*changes)[1];
  EXPECT_EQ(second.Status, "Doing");
  EXPECT_TRUE(second.ReadyTime.is_zero());
  EXPECT_TRUE(second.Tasks.empty());

  auto warnings = client_->GetWarnings(ctx_);
  ASSERT_TRUE(warnings) << warnings.error().message();
  ASSERT_EQ(warnings->size(), 1U);
  EXPECT_EQ((*warnings)[0].Message, "too many <things> & more");
  EXPECT_EQ(base::format_rfc3339_nano((*warnings)[0].FirstAdded), "2025-01-02T03:04:05.5Z");
}

// A result of null counts as present and decodes to the empty value, unlike an envelope with no
// result, which Failures expects to be an error.
TEST_F(StateQueries, NullResultsAreEmptyValues) {
  // A route matches one whole path, not a prefix, so /v2/changes does not cover /v2/changes/9.
  for (const char* target :
       {"/v2/system-info", "/v2/debug", "/v2/changes", "/v2/changes/9", "/v2/warnings"}) {
    snapd_.on("GET", target, testing::syncAnswer("null"));
  }
  auto info = client_->GetSystemInfo(ctx_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Version, "");
  auto seeded = client_->IsSeeded(ctx_);
  ASSERT_TRUE(seeded);
  EXPECT_FALSE(*seeded);
  auto changes = client_->GetChanges(ctx_, "ready");
  ASSERT_TRUE(changes);
  EXPECT_TRUE(changes->empty());
  auto change = client_->GetChange(ctx_, "9");
  ASSERT_TRUE(change);
  // The result holds a pointer-like handle, hence the two dereferences: null still yields a change
  // object with empty members.
  EXPECT_EQ((*change)->ID, "");
  EXPECT_TRUE((*change)->SpawnTime.is_zero());
  auto warnings = client_->GetWarnings(ctx_);
  ASSERT_TRUE(warnings);
  EXPECT_TRUE(warnings->empty());
}

TEST_F(StateQueries, RequestTargets) {
  for (const char* target :
       {"/v2/system-info", "/v2/debug", "/v2/changes", "/v2/changes/42", "/v2/warnings"}) {
    snapd_.on("GET", target, testing::syncAnswer("null"));
  }
  // The order of these calls must match the list compared below, as the fake records requests as
  // they arrive.
  ASSERT_TRUE(client_->GetSystemInfo(ctx_));
  ASSERT_TRUE(client_->IsSeeded(ctx_));
  ASSERT_TRUE(client_->GetChanges(ctx_, ""));
  ASSERT_TRUE(client_->GetChanges(ctx_, "in-progress"));
  ASSERT_TRUE(client_->GetChanges(ctx_, "ready"));
  ASSERT_TRUE(client_->GetChange(ctx_, "42"));
  ASSERT_TRUE(client_->GetWarnings(ctx_));
  std::vector<std::string> targets;
  for (const auto& r : snapd_.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
    targets.push_back(r.target);
  }
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/v2/system-info", "/v2/debug?aspect=seeding", "/v2/changes",
                                      "/v2/changes?select=in-progress", "/v2/changes?select=ready",
                                      "/v2/changes/42", "/v2/warnings"}));

  // The id goes into the URL unescaped, so the space makes it invalid and the call fails before
  // sending: the fake still has the seven requests from above.
  auto bad_id = client_->GetChange(ctx_, "4 2");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(
      bad_id.error().message(),
      "snapd: build request: parse \"http://localhost/v2/changes/4 2\": invalid character in URL");
  EXPECT_EQ(snapd_.requests().size(), targets.size());
}

}  // namespace
}  // namespace vesk::api
