#include "http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "base/poll_timeout.hpp"
#include "base/quote.hpp"
#include "base/shared_library.hpp"
#include "base/text.hpp"

namespace vesk::http {

using base::Context;
using base::DoneRegistration;
using base::Error;
using base::EscapedBytes;
using base::fail;
using base::fail_wrap;
using base::iequals;
using base::Nanos;
using base::quote_bytes;
using base::Result;
using base::saturating_add;
using base::SharedLibrary;
using base::size_text;
using base::Status;
using base::SteadyTime;
using base::trim;

namespace {

using std::chrono::steady_clock;

// The libcurl functions the client calls, each named without its "curl_" prefix.
// clang-format off
#define VESK_CURL_FUNCTIONS(X)                                                                    \
  X(global_init)                                                                                  \
  X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo) X(easy_strerror)     \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform)      \
  X(multi_poll) X(multi_wakeup) X(multi_info_read) X(multi_strerror)                             \
  X(slist_append) X(slist_free_all)                                                               \
  X(url) X(url_cleanup) X(url_set) X(url_get) X(url_strerror) X(free)
// clang-format on

// libcurl, loaded by the first request rather than at the program's start: the start-up check
// of a registered device asks its one question without it, and never maps libcurl and the
// dozens of libraries it brings.
struct Curl {
  // NOLINTNEXTLINE(bugprone-macro-parentheses): a member's name
#define VESK_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  VESK_CURL_FUNCTIONS(VESK_CURL_POINTER)
#undef VESK_CURL_POINTER
};

// The oldest libcurl that has every option and function the client uses, numbered as
// curl_version_info numbers versions (0xXXYYZZ): CURLOPT_QUICK_EXIT came in 7.87.0, the newest
// of them (CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR in 7.85.0, curl_url_strerror in
// 7.80.0, curl_multi_wakeup in 7.68.0, curl_multi_poll in 7.66.0); an older one refuses some of
// them on every request. The package's Depends names the same version.
constexpr unsigned kCurlMinimum = 0x075700;
constexpr const char* kCurlName = "libcurl.so.4";

// "7.87.0", from a LIBCURL_VERSION_NUM: the library's own text is not needed to say which it is.
std::string curl_version_text(unsigned version_num) {
  return std::to_string((version_num >> 16U) & 0xffU) + "." +
         std::to_string((version_num >> 8U) & 0xffU) + "." + std::to_string(version_num & 0xffU);
}

// libcurl, checked to be one the client can use: it loads, is at least kCurlMinimum, has every
// function the client calls and reaches unix sockets (snapd's). Each failure names the library,
// what is wrong and the version needed.
Result<Curl> load_curl() {
  const std::string needs =
      "; this program needs libcurl " + curl_version_text(kCurlMinimum) + " or later";
  const auto with_need = [&](const Error& err) { return fail(err.message() + needs); };
  auto library = SharedLibrary::open(kCurlName);
  if (!library) return with_need(library.error());
  auto version_info = library->function<decltype(&::curl_version_info)>("curl_version_info");
  if (!version_info) return with_need(version_info.error());
  // Every age of the answer starts with the version and the features.
  const curl_version_info_data* info = (*version_info)(CURLVERSION_NOW);
  if (info == nullptr) return fail(std::string(kCurlName) + ": no version information" + needs);
  const std::string version = curl_version_text(info->version_num);
  if (info->version_num < kCurlMinimum) {
    return fail(std::string(kCurlName) + ": version " + version + " is older than " +
                curl_version_text(kCurlMinimum) + ", which this program needs");
  }
  Curl curl;
#define VESK_CURL_LOOKUP(name)                                                    \
  auto found_##name = library->function<decltype(&::curl_##name)>("curl_" #name); \
  if (!found_##name) return with_need(found_##name.error());                      \
  curl.name = *found_##name;
  VESK_CURL_FUNCTIONS(VESK_CURL_LOOKUP)
#undef VESK_CURL_LOOKUP
  if ((static_cast<unsigned>(info->features) & CURL_VERSION_UNIX_SOCKETS) == 0) {
    return fail(std::string(kCurlName) + ": version " + version +
                " is built without unix sockets, which this program needs to reach snapd");
  }
  // The process-wide set-up, done once; never undone, since other threads may still use
  // libcurl while the process exits. A failure shows again as a failure of the first transfer.
  (void)curl.global_init(CURL_GLOBAL_DEFAULT);
  return curl;
}

#undef VESK_CURL_FUNCTIONS

// libcurl loaded and set up, or why it cannot be; loaded once per process, never unloaded.
const Result<Curl>& curl_library() {
  static const Result<Curl> loaded = load_curl();
  return loaded;
}

// One multi handle with its easy handle. The multi handle keeps the connection cache, so a thread
// that sends requests one after another through the pool reuses its connection.
struct HttpHandles {
  const Curl& curl;
  CURLM* multi;
  CURL* easy;
  explicit HttpHandles(const Curl& c) : curl(c), multi(c.multi_init()), easy(c.easy_init()) {}
  HttpHandles(const HttpHandles&) = delete;
  HttpHandles& operator=(const HttpHandles&) = delete;
  ~HttpHandles() {
    curl.easy_cleanup(easy);
    curl.multi_cleanup(multi);
  }
};

// The white space around a header line, its name and its value.
constexpr std::string_view kHeaderSpace = " \t\r\n";

// Methods whose request may be sent again without harm when a kept-alive connection turns out
// to have been closed by the peer.
bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace

// Idle handle pairs, most recently used last.
struct HttpHandlePool {
  static constexpr std::size_t kMaxIdle = 16;
  std::mutex mu;
  std::vector<std::unique_ptr<HttpHandles>> idle;  // guarded by mu

  std::unique_ptr<HttpHandles> acquire(const Curl& curl) {
    {
      const std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto handles = std::move(idle.back());
        idle.pop_back();
        return handles;
      }
    }
    auto handles = std::make_unique<HttpHandles>(curl);
    if (handles->multi == nullptr || handles->easy == nullptr) return nullptr;
    return handles;
  }

  void release(std::unique_ptr<HttpHandles> handles) {
    handles->curl.easy_reset(handles->easy);
    const std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(handles));
  }
};

// One exchange, from sending the request to the end of the body, which it reads as the body
// of the HttpResponse that HttpClient::send returns.
struct HttpTransfer final : HttpBody {
  using Phase = HttpPhase;

  HttpTransfer(const Curl& lib, std::shared_ptr<HttpHandlePool> p, const Context& c,
               const HttpRequest& request, const HttpOptions& opts, ExchangeErrors words)
      : curl(lib),
        pool(std::move(p)),
        ctx(c),
        errors(std::move(words)),
        from_https(iequals(std::string_view(request.url).substr(0, 6), "https:")),
        request_body(request.body),
        options(opts),
        started(steady_clock::now()) {}

  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  HttpTransfer(HttpTransfer&&) = delete;
  HttpTransfer& operator=(HttpTransfer&&) = delete;

  ~HttpTransfer() override {
    wake = {};  // the callback no longer runs once this returns
    if (attached) {
      // Lets an answer whose body has fully arrived complete, so that its connection stays
      // reusable. Before the headers this could still send the request, so it is left alone.
      int running = 0;
      if (headers_done && !finished) (void)curl.multi_perform(handles->multi, &running);
      (void)curl.multi_remove_handle(handles->multi, handles->easy);
    }
    if (handles) pool->release(std::move(handles));
    curl.slist_free_all(header_list);
  }

  Status start(const HttpRequest& request);
  Status drive(Phase phase);
  Result<std::string> read() override;

  static std::size_t on_header(char* data, std::size_t size, std::size_t count,
                               void* self) noexcept;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  Status restrict_connections(const HttpRequest& request);
  void header_line(std::string_view line);
  // The status of the last answer whose status line libcurl has read; 0 before the first.
  long response_code() const;
  // Whether the redirect whose headers are in leads from https to another scheme.
  bool leaves_https() const;

  Error failure(Phase phase, const std::string& detail) const {
    return errors.failure(phase, detail);
  }
  Error curl_failure(Phase phase, CURLcode code) const;

  const Curl& curl;
  std::shared_ptr<HttpHandlePool> pool;
  std::unique_ptr<HttpHandles> handles;
  Context ctx;
  ExchangeErrors errors;
  bool from_https;  // the request's own URL is https
  std::optional<std::string> request_body;
  HttpOptions options;
  SteadyTime started;
  curl_slist* header_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  bool attached = false;
  DoneRegistration wake;

  HttpHeaders headers;           // of the answer; handed to its HttpResponse once they are in
  bool status_line_next = true;  // the next header line starts an answer
  bool headers_done = false;
  std::string body;
  // Why a callback stopped the transfer, reported in place of libcurl's write error.
  enum class Refusal : std::uint8_t { none, too_large, no_memory, downgrade };
  Refusal refused = Refusal::none;
  bool body_started = false;
  std::size_t reserve = 0;  // room for the whole body, taken at its first byte
  bool finished = false;
  CURLcode result = CURLE_OK;
};

Error HttpTransfer::curl_failure(Phase phase, CURLcode code) const {
  if (code == CURLE_OPERATION_TIMEDOUT) return errors.timed_out(phase, options.timeout);
  if (code == CURLE_COULDNT_CONNECT && !options.unix_socket_path.empty()) {
    long os_errno = 0;
    (void)curl.easy_getinfo(handles->easy, CURLINFO_OS_ERRNO, &os_errno);
    return failure(phase,
                   "dial unix " + options.unix_socket_path + ": " +
                       (os_errno != 0 ? std::generic_category().message(static_cast<int>(os_errno))
                                      : curl.easy_strerror(code)));
  }
  if (code == CURLE_WRITE_ERROR && refused == Refusal::downgrade) {
    return failure(phase, "refused a redirect from https to a URL that is not https");
  }
  if (code == CURLE_WRITE_ERROR && refused == Refusal::too_large) {
    return failure(phase, "answer larger than " + size_text(options.max_body_bytes));
  }
  if (code == CURLE_WRITE_ERROR && refused == Refusal::no_memory) {
    return failure(phase, "out of memory for the answer");
  }
  const std::string detail = errbuf.front() != '\0' ? errbuf.data() : curl.easy_strerror(code);
  return failure(phase, detail);
}

// The callbacks run inside libcurl's C code, which no exception may cross: a failure stops the
// transfer (a count other than the one given) and says why in `refused`, which cannot throw.
std::size_t HttpTransfer::on_header(char* data, std::size_t size, std::size_t count,
                                    void* self) noexcept {
  auto* t = static_cast<HttpTransfer*>(self);
  try {
    t->header_line(std::string_view(data, size * count));
  } catch (...) {
    t->refused = Refusal::no_memory;
    return 0;
  }
  return t->refused == Refusal::none ? size * count : 0;
}

std::size_t HttpTransfer::on_body(char* data, std::size_t size, std::size_t count,
                                  void* self) noexcept {
  auto* t = static_cast<HttpTransfer*>(self);
  const std::size_t n = size * count;
  t->headers_done = true;
  if (!t->body_started) {
    t->body_started = true;
    // A declared length past the cap fails at once; one within it is taken in one piece.
    curl_off_t declared = -1;
    (void)t->curl.easy_getinfo(t->handles->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > 0 && static_cast<std::uint64_t>(declared) > t->options.max_body_bytes) {
      t->refused = Refusal::too_large;
      return 0;
    }
    // Without a declared length the cap is reserved: untouched, it costs no memory, whereas
    // growing step by step can leave every smaller step's block behind in the heap.
    t->reserve = declared > 0 ? static_cast<std::size_t>(declared) : t->options.max_body_bytes;
  }
  if (n > t->options.max_body_bytes - t->body.size()) {
    t->refused = Refusal::too_large;
    return 0;
  }
  try {
    if (t->body.empty() && t->reserve > n) t->body.reserve(t->reserve);
    t->body.append(data, n);
  } catch (...) {
    t->refused = Refusal::no_memory;
    return 0;
  }
  return n;
}

void HttpTransfer::header_line(std::string_view line) {
  if (headers_done) return;  // trailers
  if (status_line_next) {    // libcurl reads the status line itself
    status_line_next = false;
    return;
  }
  line = trim(line, kHeaderSpace);
  if (line.empty()) {
    // A redirect that libcurl follows is not the answer; neither is an interim 1xx, nor a
    // proxy's answer to CONNECT (libcurl keeps that status apart and leaves this one at 0).
    const long code = response_code();
    const bool followed =
        options.follow_redirects == FollowRedirects::yes &&
        (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
        std::ranges::any_of(headers, [](const auto& h) { return iequals(h.first, "location"); });
    if (code >= 200 && !followed) {
      headers_done = true;
    } else {
      if (followed && leaves_https()) {
        refused = Refusal::downgrade;
        return;
      }
      headers.clear();
      status_line_next = true;
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers.emplace_back(std::string(trim(line.substr(0, colon), kHeaderSpace)),
                       std::string(trim(line.substr(colon + 1), kHeaderSpace)));
}

// Whether the redirect whose headers are in leads from an https URL to another scheme. libcurl's
// list of schemes a redirect may take holds for the whole transfer, so it alone cannot refuse
// https to http on a later hop of a transfer that began with http.
bool HttpTransfer::leaves_https() const {
  const char* current = nullptr;
  if (curl.easy_getinfo(handles->easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
      current == nullptr || !iequals(std::string_view(current).substr(0, 6), "https:")) {
    return false;
  }
  const auto location =
      std::ranges::find_if(headers, [](const auto& h) { return iequals(h.first, "location"); });
  // A relative location ("/next", "//host/next") keeps the scheme; an absolute one names its own.
  const std::string_view target = location->second;
  const auto scheme_end = target.find_first_of(":/?#");
  if (scheme_end == std::string_view::npos || target[scheme_end] != ':') return false;
  return !iequals(target.substr(0, scheme_end), "https");
}

long HttpTransfer::response_code() const {
  long code = 0;
  (void)curl.easy_getinfo(handles->easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// What a transfer may connect to and speak, checked: a libcurl that cannot honour one of these
// must not quietly send the request elsewhere or in another way.
Status HttpTransfer::restrict_connections(const HttpRequest& request) {
  CURL* easy = handles->easy;
  const bool unix_socket = !options.unix_socket_path.empty();
  if (unix_socket) {
    if (curl.easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket_path.c_str()) !=
        CURLE_OK) {
      return std::unexpected(failure(Phase::headers, "dial unix " + options.unix_socket_path +
                                                         ": libcurl cannot dial unix sockets"));
    }
    (void)curl.easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy for a local socket
  }
  // A redirect may name any scheme libcurl knows (ftp, file, gopher, ...); none but these is
  // the store's or snapd's. From https it may only stay https: a redirect to http would send
  // the request again in clear (the body too, with 307 and 308) and take an unverified answer.
  // header_line refuses such a redirect at every hop, and says so; this list guards as well.
  const char* schemes = unix_socket ? "http" : "http,https";
  const char* redirect_schemes = unix_socket ? "http" : from_https ? "https" : "http,https";
  if (curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, schemes) != CURLE_OK ||
      curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, redirect_schemes) != CURLE_OK) {
    return std::unexpected(failure(Phase::headers, "cannot limit libcurl to http and https"));
  }
  // libcurl sends a request again when a reused connection turns out closed, which must not
  // happen to a request that changes something: the first copy may already have arrived.
  if (!is_idempotent(request.method) &&
      curl.easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) != CURLE_OK) {
    return std::unexpected(failure(Phase::headers, "cannot ask libcurl for a new connection"));
  }
  // An abandoned transfer must not wait for a name lookup that may never end: the resolver
  // thread is left to finish on its own.
  if (curl.easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L) != CURLE_OK) {
    return std::unexpected(failure(Phase::headers, "cannot stop libcurl waiting for name lookups"));
  }
  return {};
}

Status HttpTransfer::start(const HttpRequest& request) {
  handles = pool->acquire(curl);
  if (!handles) return std::unexpected(failure(Phase::headers, "cannot create a transfer"));
  CURL* easy = handles->easy;
  (void)curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  (void)curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  (void)curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  (void)curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
  (void)curl.easy_setopt(easy, CURLOPT_HEADERDATA, this);
  (void)curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
  (void)curl.easy_setopt(easy, CURLOPT_WRITEDATA, this);
  VESK_TRY(restrict_connections(request));
  if (options.timeout > Nanos::zero()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(options.timeout).count();
    (void)curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (!options.ca_file.empty() &&
      (curl.easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str()) != CURLE_OK ||
       curl.easy_setopt(easy, CURLOPT_CAPATH, nullptr) != CURLE_OK)) {
    return std::unexpected(failure(Phase::headers, "cannot set the trusted certificates"));
  }
  if (options.follow_redirects == FollowRedirects::yes) {
    (void)curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    (void)curl.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }

  if (request.method == "HEAD") {
    (void)curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !request_body) {
    (void)curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") {
      (void)curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // POSTFIELDS with a size sends Content-Length, never chunks.
    const std::string& data = request_body ? *request_body : (request_body.emplace());
    (void)curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    (void)curl.easy_setopt(easy, CURLOPT_POSTFIELDS, data.data());
  }

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || iequals(name, "content-type");
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    header_list = curl.slist_append(header_list, line.c_str());
  }
  header_list = curl.slist_append(header_list, "Expect:");
  // libcurl would otherwise label a body as a form.
  if (request_body && !has_content_type)
    header_list = curl.slist_append(header_list, "Content-Type:");
  if (header_list == nullptr) return std::unexpected(failure(Phase::headers, "out of memory"));
  (void)curl.easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

  if (curl.multi_add_handle(handles->multi, easy) != CURLM_OK) {
    return std::unexpected(failure(Phase::headers, "cannot start the transfer"));
  }
  attached = true;
  CURLM* multi = handles->multi;
  wake = ctx.on_done([multi, wakeup = curl.multi_wakeup] { (void)wakeup(multi); });
  return {};
}

Status HttpTransfer::drive(Phase phase) {
  const std::optional<SteadyTime> limit =
      options.timeout > Nanos::zero() ? std::optional(saturating_add(started, options.timeout))
                                      : std::nullopt;
  for (;;) {
    // An ended context stops the exchange before libcurl sends or reads any more of it.
    if (auto err = ctx.err(); err && !finished) {
      return std::unexpected(errors.wrapped(phase, *err));
    }
    if (!finished) {
      int running = 0;
      const CURLMcode mc = curl.multi_perform(handles->multi, &running);
      if (mc != CURLM_OK) return std::unexpected(failure(phase, curl.multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* msg = curl.multi_info_read(handles->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
    }
    if (phase == Phase::headers && headers_done) return {};
    if (finished) {
      if (result != CURLE_OK) return std::unexpected(curl_failure(phase, result));
      return {};
    }
    const SteadyTime now = steady_clock::now();
    if (limit && now >= *limit)
      return std::unexpected(curl_failure(phase, CURLE_OPERATION_TIMEDOUT));

    Nanos wait = std::chrono::seconds(1);
    if (limit) wait = std::min(wait, *limit - now);
    if (auto d = ctx.deadline()) wait = std::min(wait, Nanos(*d - now));
    // Never a wait of 0, which would make this loop spin while libcurl has nothing to do.
    (void)curl.multi_poll(handles->multi, nullptr, 0, std::max(1, base::poll_timeout(wait)),
                          nullptr);
  }
}

Result<std::string> HttpTransfer::read() {
  VESK_TRY(drive(Phase::body));
  return std::exchange(body, std::string());
}

HttpClient::HttpClient(HttpOptions options)
    : options_(std::move(options)), pool_(std::make_shared<HttpHandlePool>()) {}

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& request) const {
  const ExchangeErrors errors(request);
  if (auto valid = validate_request(request); !valid) {
    return std::unexpected(errors.wrapped(HttpPhase::headers, valid.error()));
  }
  const Result<Curl>& curl = curl_library();
  if (!curl) return std::unexpected(errors.wrapped(HttpPhase::headers, curl.error()));
  auto transfer = std::make_unique<HttpTransfer>(*curl, pool_, ctx, request, options_, errors);
  VESK_TRY(transfer->start(request));
  VESK_TRY(transfer->drive(HttpTransfer::Phase::headers));
  const int status = static_cast<int>(transfer->response_code());
  HttpHeaders headers = std::move(transfer->headers);
  return HttpResponse(status, std::move(headers), std::move(transfer));
}

Status validate_request(const HttpRequest& request) {
  VESK_TRY(validate_request_head(request));
  const std::string& url = request.url;
  const std::string parse = "parse " + quote_bytes(url, EscapedBytes::c0_and_del) + ": ";
  if (auto bytes = validate_url_bytes(url); !bytes) return fail(parse + bytes.error().message());
  const Result<Curl>& curl = curl_library();
  if (!curl) return fail(parse + curl.error().message());
  CURLU* parsed = curl->url();
  if (parsed == nullptr) return fail(parse + "out of memory");
  const CURLUcode rc = curl->url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  const auto part = [&](CURLUPart which) {
    char* text = nullptr;
    if (rc != CURLUE_OK || curl->url_get(parsed, which, &text, 0) != CURLUE_OK)
      return std::string();
    std::string out = text;
    curl->free(text);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string host = part(CURLUPART_HOST);
  curl->url_cleanup(parsed);
  if (rc != CURLUE_OK) return fail(parse + curl->url_strerror(rc));
  if (scheme != "http" && scheme != "https") {
    return fail(parse + "unsupported scheme " + quote_bytes(scheme, EscapedBytes::c0_and_del));
  }
  if (host.empty()) return fail(parse + "missing host");
  return {};
}

Status load_libcurl() {
  const Result<Curl>& curl = curl_library();
  if (!curl) return std::unexpected(curl.error());
  return {};
}

bool parses_as_url(const std::string& url) {
  const Result<Curl>& curl = curl_library();
  if (!curl) return false;
  CURLU* parsed = curl->url();
  if (parsed == nullptr) return false;
  const bool parses = curl->url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl->url_cleanup(parsed);
  return parses;
}

}  // namespace vesk::http
