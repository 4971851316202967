#pragma once

// One exchange with snapd, and every way its answers fail. Each endpoint states as data how it
// is asked and how its answer is judged; exchange sends the request, reads the answer by those
// rules and words every failure of the exchange itself; decodeResult words the failures of the
// result inside an answer.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/decode.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "http/http_client.hpp"

namespace vesk::api {

// What the body of an answer holds.
enum class AnswerBody : std::uint8_t {
  envelope,  // snapd's JSON envelope
  text,      // text taken as it is
};

// The empty member initialisers below let g++ 12 accept designated initialisers that leave
// members out (-Wmissing-field-initializers).
// NOLINTBEGIN(readability-redundant-member-init)

// One endpoint of snapd's API: how it is asked and how its answer is judged. Only status 200
// succeeds.
struct Endpoint {
  std::string_view method = "GET";
  // The path, or the part of it in front of what the call appends.
  std::string_view path{};
  // The Accept header sent; none when empty. A request with a body says it is JSON.
  std::string_view accept{};
  AnswerBody body = AnswerBody::envelope;
  // Success also needs an envelope of type "sync"; every other answer fails as "unexpected
  // response type=… status=…" and snapd's message is never shown.
  bool syncOnly = false;
  // 404 means that snapd has no serial assertion yet: ErrNoSerial.
  bool noSerialOn404 = false;
  // Whether the body of a success is read; when not, nothing in it is looked at.
  bool readsSuccessBody = true;
  // Whether the body of a failure is read; when not, the failure is worded by its status, and a
  // body that stalls cannot delay it.
  bool readsFailureBody = true;
  // A failure whose body cannot be read or decoded is worded by its status rather than by why.
  bool undecodableByStatus = false;
  // How "snapd: <statusName> returned status N" names the endpoint: the wording of a failure
  // that carries no message of snapd's.
  std::string_view statusName{};
  // Put in front of why the body cannot be read (or its envelope decoded).
  std::string_view bodyError = "snapd: decode response: ";
  // Put in front of why the result (or the text) cannot be decoded.
  std::string_view resultError{};
};

// NOLINTEND(readability-redundant-member-init)

// A successful answer's body, when the endpoint's rules had it read.
struct Answer {
  snapdEnvelope envelope;  // for an endpoint that answers with an envelope
  std::string text;        // for an endpoint that answers with text
};

// snapd's largest answers (change lists with their task logs) stay far below this. The body and
// the document parsed from it, which can be as large again, must fit a small device's memory.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{8} << 20U;

// The one exchange with snapd through `http`: asks `endpoint` (its path, after `baseURL`,
// followed by `pathSuffix`), with `body` when given, and reads and judges the answer by the
// endpoint's rules.
base::Result<Answer> exchange(const base::Context& ctx, const http::HttpClient& http,
                              const std::string& baseURL, const Endpoint& endpoint,
                              std::string_view pathSuffix, std::optional<std::string> body);

// The same exchange for a GET of `endpoint` without a body, made without the HTTP client: one
// request on a connection of its own to the unix socket at `socketPath` (http/unix_http), within
// `timeout`, with the same request and the same judgement of the answer. libcurl is not loaded.
base::Result<Answer> exchangeOnSocket(const std::string& socketPath, base::Nanos timeout,
                                      const std::string& baseURL, const Endpoint& endpoint);

// The result of the envelope in `answer` decoded by `decode`, or why it cannot be: a missing
// result, or the decoder's failure, after the endpoint's resultError.
template <typename Decode>
auto decodeResult(const Endpoint& endpoint, base::Result<Answer> answer, Decode decode)
    -> decltype(decode(std::declval<const nlohmann::json&>())) {
  const Answer got = VESK_TRY(std::move(answer));
  const std::optional<nlohmann::json>& result = got.envelope.Result;
  if (!result) {
    return base::fail_wrap(std::string(endpoint.resultError),
                           base::Error("no result in the response"));
  }
  auto value = decode(*result);
  if (!value) return base::fail_wrap(std::string(endpoint.resultError), value.error());
  return value;
}

}  // namespace vesk::api
