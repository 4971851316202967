#pragma once

// One HTTP/1.1 exchange on a unix socket, spoken by the program itself over the http_parser
// library rather than libcurl: for a caller that asks a single question at the program's start
// and should not pay for loading libcurl. Each request has a connection of its own, closed with
// its answer; no proxy, no redirects, no reuse, no request body. There is no cancellation: the
// time limit, which is required, bounds the whole exchange. Its answer is an HttpResponse, and
// its failures are worded as HttpClient's are
// (`Get "http://localhost/v2/…": dial unix /run/x.socket: Connection refused`).

#include "base/error.hpp"
#include "http/http.hpp"

namespace vesk::http {

// Sends `request`, a GET or HEAD without a body to an http URL whose host is sent as Host (the
// socket is dialled whatever the URL names), on a new connection to `options.unix_socket_path`,
// and waits for the answer's headers. Of the options, the socket, the time limit (which must be
// positive) and the body cap are used. Fails when the request cannot be sent this way, when the
// connection or the exchange fails, or when the time limit passes first.
base::Result<HttpResponse> unix_http_send(const HttpOptions& options, const HttpRequest& request);

}  // namespace vesk::http
