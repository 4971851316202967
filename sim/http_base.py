"""HTTP/1.1 serving shared by the snapd and store stand-ins.

Persistent connections, bodies framed by Content-Length or chunks, a thread per connection,
one record per request, and answers that never bring the server down: a malformed request
gets 400 and the connection is closed, an exception in an endpoint gets 500. Besides
ordinary answers an endpoint can close the connection unanswered, reset it, or hold it
without answering for a while, to play outages.
"""

import http.server
import itertools
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import traceback
import urllib.parse
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field

MAX_BODY = 16 * 1024 * 1024
MAX_LINE = 65536


@dataclass
class Request:
    """One request as an endpoint sees it."""

    method: str
    target: str
    path: str
    query: dict[str, list[str]]
    headers: list[tuple[str, str]]
    body: bytes
    conn: int
    reused: bool = False  # the connection carried a request before this one

    def header(self, name: str, default: str | None = None) -> str | None:
        """The first value of a header, compared without regard to case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def arg(self, name: str) -> str | None:
        """The first value of a query parameter, or None."""
        values = self.query.get(name)
        return values[0] if values else None


@dataclass
class Response:
    """What an endpoint answers. `action` other than "answer" plays a fault:
    "close" closes the connection unanswered, "reset" resets it, "hang" holds it for
    `hang_seconds` without answering and then closes it."""

    status: int = 200
    body: bytes = b""
    content_type: str | None = "application/json"
    headers: list[tuple[str, str]] = field(default_factory=list)
    action: str = "answer"
    hang_seconds: float = 0.0
    close: bool = False
    # A body produced piece by piece and never held whole: sent with Content-Length when
    # `stream_length` is set, else chunked (and endless when the pieces never run out).
    stream: Iterable[bytes] | None = None
    stream_length: int | None = None


def json_response(status: int, value, **kwargs) -> Response:
    """A response whose body is `value` as JSON."""
    return Response(status=status, body=json.dumps(value, separators=(",", ":")).encode("utf-8"), **kwargs)


class Handler(http.server.BaseHTTPRequestHandler):
    """Reads requests from one connection until it closes and hands each to the app."""

    protocol_version = "HTTP/1.1"
    server_version = "vesk-sim/1"
    sys_version = ""
    timeout = 300  # an idle persistent connection is dropped after this many seconds

    def setup(self):
        super().setup()
        self.conn_id = self.server.next_conn_id()
        self.request_no = 0

    def version_string(self):
        return self.server_version

    def address_string(self):
        address = self.client_address
        return address[0] if isinstance(address, tuple) and address else "unix"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        if self.server.verbose:
            sys.stderr.write(f"[{self.server.app.name} conn {self.conn_id}] {format % args}\n")

    def handle_one_request(self):
        self.command = None
        self.path = None
        self.request_version = "HTTP/1.1"
        self.headers = None
        try:
            self.raw_requestline = self.rfile.readline(MAX_LINE + 1)
            if not self.raw_requestline:
                self.close_connection = True
                return
            self.request_no += 1
            if len(self.raw_requestline) > MAX_LINE:
                self.requestline = ""
                self.send_error(414, "request line too long")
                return
            if not self.parse_request():
                return  # parse_request has answered 400 through send_error
            if self.request_version == "HTTP/0.9":
                self.send_error(400, "HTTP/0.9 is not supported")
                return
            if self.headers.defects:  # e.g. a header line without a colon
                self.send_error(400, "malformed header section")
                return
            self._serve()
            self.wfile.flush()
        except (TimeoutError, ConnectionError, OSError):
            self.close_connection = True

    def send_error(self, code, message=None, explain=None):
        """Answers a request that could not be read, in the app's error form, and closes."""
        message = message or http.server.BaseHTTPRequestHandler.responses.get(code, ("error",))[0]
        response = self.server.app.error_response(code, message)
        self._record(self.command, self.path, b"", response, malformed=True)
        self.close_connection = True
        self.request_version = "HTTP/1.1"  # answer with a status line even to an unreadable request
        response.close = True
        self._answer(response, head=False)

    def _serve(self):
        body, problem = self._read_body()
        if problem is not None:
            self.send_error(*problem)
            return
        parts = urllib.parse.urlsplit(self.path)
        request = Request(
            method=self.command,
            target=self.path,
            path=parts.path,
            query=urllib.parse.parse_qs(parts.query, keep_blank_values=True),
            headers=list(self.headers.items()),
            body=body,
            conn=self.conn_id,
            reused=self.request_no > 1,
        )
        try:
            response = self.server.app.handle(request)
        except Exception as err:  # an endpoint bug must not take the server down
            traceback.print_exc(file=sys.stderr)
            response = self.server.app.error_response(500, f"simulator failure: {err}")
        self._record(self.command, self.path, body, response)
        self._act(response, head=self.command == "HEAD")

    def _read_body(self) -> tuple[bytes, tuple[int, str] | None]:
        encoding = self.headers.get("Transfer-Encoding")
        lengths = self.headers.get_all("Content-Length") or []
        if encoding is not None:
            if encoding.strip().lower() != "chunked":
                return b"", (501, f"transfer encoding {encoding!r} is not supported")
            return self._read_chunked()
        if not lengths:
            return b"", None
        if len(set(v.strip() for v in lengths)) != 1 or not lengths[0].strip().isdigit():
            return b"", (400, "invalid Content-Length")
        length = int(lengths[0])
        if length > MAX_BODY:
            return b"", (413, "request body too large")
        body = self.rfile.read(length)
        if len(body) != length:
            return b"", (400, "incomplete request body")
        return body, None

    def _read_chunked(self) -> tuple[bytes, tuple[int, str] | None]:
        chunks, total = [], 0
        while True:
            line = self.rfile.readline(MAX_LINE + 1)
            try:
                size = int(line.split(b";", 1)[0].strip(), 16)
            except ValueError:
                return b"", (400, "invalid chunk size")
            if size < 0 or total + size > MAX_BODY:
                return b"", (413, "request body too large")
            if size == 0:
                while True:  # trailer section up to the empty line
                    trailer = self.rfile.readline(MAX_LINE + 1)
                    if trailer in (b"\r\n", b"\n", b""):
                        return b"".join(chunks), None
            data = self.rfile.read(size)
            if len(data) != size or self.rfile.readline(MAX_LINE + 1) not in (b"\r\n", b"\n"):
                return b"", (400, "incomplete chunk")
            chunks.append(data)
            total += size

    def _record(self, method, target, body, response: Response, malformed=False):
        parts = urllib.parse.urlsplit(target or "")
        self.server.recorder.record(
            self.server.app.name,
            conn=self.conn_id,
            request_no=self.request_no,
            method=method,
            target=target,
            path=parts.path if target is not None else None,
            query=parts.query,
            version=self.request_version,
            headers=[[k, v] for k, v in (self.headers.items() if self.headers else [])],
            status=response.status if response.action == "answer" else None,
            action=response.action,
            malformed=malformed,
            request_line=None if not malformed else self.raw_requestline.decode("latin-1").rstrip("\r\n"),
            body=body,
        )

    def _act(self, response: Response, head: bool):
        if response.action == "close":
            self.close_connection = True
        elif response.action == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
        elif response.action == "hang":
            self.server.stopping.wait(response.hang_seconds)
            self.close_connection = True
        else:
            self._answer(response, head)

    def _answer(self, response: Response, head: bool):
        self.send_response(response.status)
        if response.content_type:
            self.send_header("Content-Type", response.content_type)
        if response.stream is not None:
            self._answer_stream(response, head)
            return
        self.send_header("Content-Length", str(len(response.body)))
        for key, value in response.headers:
            self.send_header(key, value)
        if response.close or self.close_connection:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if not head:
            self.wfile.write(response.body)


    def _answer_stream(self, response: Response, head: bool):
        chunked = response.stream_length is None
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(response.stream_length))
        for key, value in response.headers:
            self.send_header(key, value)
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        if head:
            return
        try:
            for piece in response.stream:
                if self.server.stopping.is_set():
                    return
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass  # the client stopped reading, as it should


FILLER = b"x" * 65536


def padded(prefix: bytes, total: int, suffix: bytes) -> Iterator[bytes]:
    """`total` bytes: prefix, filler, suffix (a JSON text when they open and close one)."""
    yield prefix
    left = total - len(prefix) - len(suffix)
    while left > 0:
        piece = FILLER[:left]
        left -= len(piece)
        yield piece
    yield suffix


def endless(prefix: bytes) -> Iterator[bytes]:
    yield prefix
    while True:
        yield FILLER


def wide(prefix: bytes, count: int, suffix: bytes) -> Iterator[bytes]:
    """An array of `count` empty arrays: a few bytes each, far more once parsed."""
    yield prefix + b"["
    left = count
    while left > 0:
        n = min(left, 16384)
        left -= n
        yield b"[]," * (n - 1) + (b"[]" if left == 0 else b"[],")
    yield b"]" + suffix


def nested(prefix: bytes, depth: int, suffix: bytes) -> Iterator[bytes]:
    yield prefix
    for mark in (b"[", b"]"):
        left = depth
        while left > 0:
            yield mark * min(left, 65536)
            left -= 65536
    yield suffix


# What a hostile answer opens with: a snapd envelope whose result is where the trouble lies.
HOSTILE_PREFIX = b'{"type":"sync","status-code":200,"status":"pending","result":'


def hostile_response(spec: dict) -> Response:
    """{"endless": true}: a chunked body that never ends; {"huge": n}: a body of n bytes
    (a JSON envelope holding one long text); {"nested": n}: an envelope whose result nests n
    arrays deep; {"wide": n}: an envelope whose result is a list of n empty lists."""
    status = int(spec.get("http", 200))
    if spec.get("endless"):
        return Response(status, stream=endless(HOSTILE_PREFIX + b'"'))
    if "huge" in spec:
        total = int(spec["huge"])
        return Response(status, stream=padded(HOSTILE_PREFIX + b'"', total, b'"}'), stream_length=total)
    if "wide" in spec:
        count = int(spec["wide"])
        total = len(HOSTILE_PREFIX) + 3 * count + 2
        return Response(status, stream=wide(HOSTILE_PREFIX, count, b"}"), stream_length=total)
    depth = int(spec["nested"])
    total = len(HOSTILE_PREFIX) + 2 * depth + 1
    return Response(status, stream=nested(HOSTILE_PREFIX, depth, b"}"), stream_length=total)


class _ServerMixin:
    """Connection numbering, the app, the recorder and a start that may listen late."""

    daemon_threads = True
    block_on_close = False
    request_queue_size = 64

    def _init_common(self, app, recorder, verbose):
        self.app = app
        self.recorder = recorder
        self.verbose = verbose
        self.stopping = threading.Event()
        self._conn_ids = itertools.count(1)
        self._conn_lock = threading.Lock()
        self._thread = None
        self._serving = False

    def next_conn_id(self) -> int:
        with self._conn_lock:
            return next(self._conn_ids)

    def start(self, listen_after: float = 0.0) -> None:
        """Serves on a thread of its own. Until `listen_after` seconds have passed the socket
        is bound but not listening, so connection attempts are refused."""

        def run():
            if listen_after > 0:
                if self.stopping.wait(listen_after):
                    return
                self.server_activate()
            with self._conn_lock:
                if self.stopping.is_set():
                    return
                self._serving = True
            if self.verbose:
                sys.stderr.write(f"[{self.app.name}] listening\n")
            self.serve_forever(poll_interval=0.05)

        if listen_after <= 0:
            self.server_activate()  # listening before start() returns, so "ready" means ready

        self._thread = threading.Thread(target=run, name=f"{self.app.name}-server", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        """Stops serving and closes the listening socket; held connections are let go."""
        with self._conn_lock:
            self.stopping.set()
            serving = self._serving
        if serving:  # shutdown() waits for serve_forever, so only call it once that runs
            self.shutdown()
        self.server_close()


class UnixHTTPServer(_ServerMixin, socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    """HTTP over a unix stream socket at `path` (a stale socket file is replaced)."""

    def __init__(self, path: str, app, recorder, verbose=False, inherited_fd: int | None = None):
        """With `inherited_fd`, serves on that listening socket (systemd's socket activation
        hands it over) and leaves the socket file to whoever made it."""
        self._init_common(app, recorder, verbose)
        self.path = path
        self.owns_path = inherited_fd is None
        socketserver.UnixStreamServer.__init__(self, path, Handler, bind_and_activate=False)
        if inherited_fd is not None:
            self.socket.close()
            self.socket = socket.socket(fileno=inherited_fd)
            return
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        self.server_bind()
        os.chmod(path, 0o666)

    def server_close(self):
        super().server_close()
        if not self.owns_path:
            return
        try:
            os.unlink(self.path)
        except OSError:
            pass


class TCPHTTPServer(_ServerMixin, socketserver.ThreadingMixIn, socketserver.TCPServer):
    """HTTP over TCP at (host, port); port 0 picks a free port, readable from `port`. With
    `tls` ({"cert": PEM file, "key": PEM file}) it is HTTPS: each connection's handshake is
    taken on that connection's own thread, and one that fails only ends that connection."""

    allow_reuse_address = True

    def __init__(self, host: str, port: int, app, recorder, verbose=False, tls: dict | None = None):
        self._init_common(app, recorder, verbose)
        self.tls = None
        if tls is not None:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(tls["cert"], tls["key"])
        socketserver.TCPServer.__init__(self, (host, port), Handler, bind_and_activate=False)
        self.server_bind()
        self.port = self.socket.getsockname()[1]

    def get_request(self):
        sock, address = super().get_request()
        if self.tls is not None:
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def finish_request(self, request, client_address):
        if self.tls is not None:
            try:
                request.settimeout(30)
                request.do_handshake()
            except OSError as err:  # ssl.SSLError among them: a client that does not trust us
                if self.verbose:
                    sys.stderr.write(f"[{self.app.name}] TLS handshake failed: {err}\n")
                return
        super().finish_request(request, client_address)


def response_from_spec(spec) -> Response:
    """Builds a response from a scenario's reply spec:
    "close" / "reset": close or reset the connection unanswered;
    {"hang": seconds}: hold the connection unanswered, then close it;
    {"http": status, "json": value} or {"http": status, "body": text, "type": content type},
    either with "headers": [[name, value], ...] (a redirect: {"http": 302, "headers":
    [["Location", url]]}); {"endless": true}, {"huge": bytes}, {"nested": depth}, {"wide": n}: hostile
    bodies (see hostile_response); any other text s: 200 with {"status": s}; any other object:
    200 with that object as JSON."""
    if spec in ("close", "reset"):
        return Response(action=spec)
    if isinstance(spec, dict) and {"endless", "huge", "nested", "wide"} & spec.keys():
        return hostile_response(spec)
    if isinstance(spec, str):
        return json_response(200, {"status": spec})
    if isinstance(spec, dict) and "hang" in spec:
        return Response(action="hang", hang_seconds=float(spec["hang"]))
    if isinstance(spec, dict) and "http" in spec:
        status = int(spec["http"])
        headers = [(str(k), str(v)) for k, v in spec.get("headers", [])]
        if "json" in spec:
            return json_response(status, spec["json"], headers=headers)
        body = str(spec.get("body", "")).encode("utf-8")
        return Response(status=status, body=body, content_type=spec.get("type", "text/plain"), headers=headers)
    return json_response(200, spec)
