"""The simulator on its own (no namespaces needed): HTTP/1.1 behaviour, the scenarios' stories,
the store's outages and claim answers, and the request records."""

import base64
import http.client
import json
import os
import socket
import subprocess
import threading
import time

import pytest

from harness import PYTHON, SIM


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=10)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.unix_path)


class Sim:
    def __init__(self, tmp_path, scenario, scale=1.0, settings=None):
        self.record = tmp_path / "requests.jsonl"
        read_fd, write_fd = os.pipe()
        # The socket is named relative to the simulator's working directory and reached through
        # /proc: a unix socket's path is short (108 bytes), the temporary directory's may not be.
        argv = [PYTHON, str(SIM), "--socket", "snapd.socket", "--record", str(self.record),
                "--scenario", scenario, "--scale", str(scale), "--ready-fd", str(write_fd)]
        for key, value in (settings or {}).items():
            argv += ["--set", f"{key}={json.dumps(value)}"]
        self.proc = subprocess.Popen(argv, pass_fds=[write_fd], stderr=subprocess.PIPE, cwd=tmp_path)
        self.socket = f"/proc/{self.proc.pid}/cwd/snapd.socket"
        os.close(write_fd)
        with os.fdopen(read_fd) as ready:
            self.ready = json.loads(ready.readline())
        self.port = self.ready["store_port"]

    def get(self, path, method="GET", body=None, headers=None):
        conn = UnixConnection(self.socket)
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response.status, response.getheader("Content-Type"), data

    def result(self, path, **kwargs):
        status, _, data = self.get(path, **kwargs)
        return status, json.loads(data)["result"]

    def store(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request(method, path, body=body)
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response.status, response.getheader("Content-Type"), data

    def records(self):
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    def stop(self):
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=10)
        assert self.proc.returncode == 0, err.decode()
        assert b"Traceback" not in err, err.decode()


@pytest.fixture
def sim(tmp_path):
    started = []

    def start(scenario="registers", scale=1.0, **settings):
        started.append(Sim(tmp_path, scenario, scale, settings))
        return started[-1]

    yield start
    for s in started:
        s.stop()


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.02)


def raw_exchange(path: str, data: bytes) -> bytes:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(data)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        return answer


def test_connections_persist_and_many_are_served_at_once(sim):
    s = sim()
    conn = UnixConnection(s.socket)
    for path in ("/v2/system-info", "/v2/warnings", "/v2/debug?aspect=seeding"):
        conn.request("GET", path)
        response = conn.getresponse()
        assert response.status == 200 and json.loads(response.read())["type"] == "sync"
    statuses = []

    def client():
        for _ in range(5):
            statuses.append(s.get("/v2/changes?select=all")[0])

    threads = [threading.Thread(target=client) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)

    assert statuses == [200] * 40
    first = s.records()[:3]
    assert [(r["conn"], r["request_no"]) for r in first] == [(1, 1), (1, 2), (1, 3)]
    assert first[2]["path"] == "/v2/debug" and first[2]["query"] == "aspect=seeding"


@pytest.mark.parametrize("request_bytes", [
    b"NONSENSE\r\n\r\n",
    b"GET /v2/system-info HTTP/1.1\r\nContent-Length: twelve\r\n\r\n",
    b"GET /v2/system-info HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    b"POST /v2/vesk/provisioning/registration-data HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"GET /v2/system-info HTTP/1.1\r\nbroken header line\r\n\r\n",
    b"GET /v2/system-info\r\n\r\n",
])
def test_malformed_requests_get_400_and_the_server_carries_on(sim, request_bytes):
    s = sim()
    answer = raw_exchange(s.socket, request_bytes)

    assert answer.startswith(b"HTTP/1.1 400 "), answer
    assert json.loads(answer.split(b"\r\n\r\n", 1)[1])["type"] == "error"
    assert s.get("/v2/system-info")[0] == 200


def test_chunked_bodies_are_read_and_recorded_byte_for_byte(sim):
    s = sim()
    payload = b'{"hardware":{"hostname":"caf\xc3\xa9 \\u0026"}}'
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in (payload[:10], payload[10:])) + b"0\r\n\r\n"
    answer = raw_exchange(s.socket, b"POST /v2/vesk/provisioning/registration-data HTTP/1.1\r\n"
                          b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                          b"Connection: close\r\n\r\n" + chunks)

    assert answer.startswith(b"HTTP/1.1 200 ")
    record = s.records()[-1]
    assert base64.b64decode(record["body_b64"]) == payload
    assert ["Content-Type", "application/json"] in record["headers"]


def test_registers_story_from_seeding_to_serial(sim):
    # Seeds at 1 s, registers 2 s after the payload, logs a retry every 0.1 s meanwhile.
    s = sim("registers", scale=0.25, seed_after=4, register_after=8, retry_every=0.4)
    assert s.result("/v2/debug?aspect=seeding")[1]["seeded"] is False
    assert s.get("/v2/model/serial")[0] == 404
    wait_for(lambda: s.result("/v2/debug?aspect=seeding")[1]["seeded"])
    status, waiting = s.result("/v2/changes")
    assert [(c["kind"], c["status"]) for c in waiting] == [("become-operational", "Doing")]
    assert waiting[0]["tasks"][0]["status"] == "Doing"

    assert s.get("/v2/vesk/provisioning/registration-data", "POST", b'{"hardware":{}}')[0] == 200
    wait_for(lambda: "log" in s.result("/v2/changes/2")[1]["tasks"][2])
    serial_task = s.result("/v2/changes/2")[1]["tasks"][2]
    assert serial_task["status"] == "Doing" and "store is busy" in serial_task["log"][0]
    wait_for(lambda: s.get("/v2/model/serial")[0] == 200)

    status, content_type, text = s.get("/v2/model/serial", headers={"Accept": "application/x.ubuntu.assertion"})
    headers = text.decode().split("\n\n", 1)[0]
    assert content_type == "application/x.ubuntu.assertion"
    assert "\nserial: VSK-7Q4M-0001\n" in headers and "\nbrand-id: vesk\n" in headers
    done = s.result("/v2/changes?select=ready")[1]
    assert [(c["kind"], c["status"]) for c in done] == [("seed", "Done"), ("become-operational", "Done")]
    assert all("ready-time" in t for c in done for t in c["tasks"])
    assert s.get("/v2/changes?select=bogus")[0] == 400
    assert s.get("/v2/changes/9")[0] == 404


def test_forgetting_the_payload_stops_registration(sim):
    s = sim("registers", scale=0.25)
    wait_for(lambda: s.result("/v2/debug?aspect=seeding")[1]["seeded"])
    s.get("/v2/vesk/provisioning/registration-data", "POST", b'{"hardware":{}}')
    assert s.get("/v2/vesk/provisioning/registration-data", "POST", b'{"action":"forget"}')[0] == 200
    time.sleep(1.0)
    assert s.get("/v2/model/serial")[0] == 404


@pytest.mark.parametrize("scenario, path, method, expected_status, check", [
    ("registered-empty-serial", "/v2/model/serial", "GET", 200,
     lambda body: b"\nserial:" not in body.split(b"\n\n")[0] and b"\nmodel: vesk-gateway-one\n" in body),
    ("registered", "/v2/model/serial", "GET", 200, lambda body: b"\nserial: VSK-7Q4M-0001\n" in body),
    ("no-store-endpoint", "/v2/vesk/appstore-url", "GET", 404,
     lambda body: json.loads(body)["result"]["message"] == "not found"),
    ("rejects-payload", "/v2/vesk/provisioning/registration-data", "POST", 400,
     lambda body: json.loads(body)["result"]["message"].startswith("cannot accept registration data")),
])
def test_named_snapd_answers(sim, scenario, path, method, expected_status, check):
    s = sim(scenario)
    status, _, body = s.get(path, method, b'{"hardware":{}}' if method == "POST" else None)
    assert status == expected_status and check(body), body


def test_store_refuses_until_it_comes_up_then_plays_the_claim_script(sim):
    s = sim("store-down-then-up", scale=0.2)  # down for 1.2 s
    with pytest.raises(ConnectionRefusedError):
        s.store("HEAD", "/")
    wait_for(lambda: _answers(s), timeout=10)

    polls = [s.store("POST", "/device/v3/provisioning/claim/status", b'{"token":"ABCD-EFGH-JKMN"}')
             for _ in range(4)]
    assert [json.loads(p[2]) for p in polls] == [
        {"status": "pending"}, {"status": "pending"},
        {"status": "claimed", "ttl_seconds": 900}, {"status": "claimed", "ttl_seconds": 900}]
    assert s.store("POST", "/device/v3/provisioning/claim/status", b"not json")[0] == 400
    assert s.store("GET", "/elsewhere")[0] == 404


def _answers(s) -> bool:
    try:
        return s.store("HEAD", "/")[0] == 200
    except ConnectionError:  # refused, reset or closed unanswered
        return False


@pytest.mark.parametrize("scenario, settings, expected", [
    ("claim-html", {"claim_polls": 0}, [(200, "text/html", b"<html>")]),
    ("claim-unexpected", {}, [(500, "application/json", b'{"status":"pending"}'),
                              (200, "application/json", b'{"status":"mystery"}'),
                              (200, "application/json", b'{"status":"mystery"}'),
                              (200, "application/json", b"{}"),
                              (200, "application/json", b'{"status":"claimed","ttl_seconds":900}')]),
    ("claim-expired", {"claim_polls": 1}, [(200, "application/json", b'{"status":"pending"}'),
                                           (200, "application/json", b'{"status":"expired"}')]),
    ("claim-no-ttl", {"claim_polls": 0, "store_path": "/api"},
     [(200, "application/json", b'{"status":"claimed"}')]),
])
def test_claim_answers(sim, scenario, settings, expected):
    s = sim(scenario, **settings)
    prefix = settings.get("store_path", "")
    answers = [s.store("POST", prefix + "/device/v3/provisioning/claim/status", b'{"token":"T"}') for _ in expected]
    assert [(status, ctype, data[: len(want)]) for (status, ctype, data), (_, _, want) in zip(answers, expected)] \
        == expected
    assert s.result("/v2/vesk/appstore-url")[1]["url"] == f"http://127.0.0.1:{s.port}{prefix}"


def test_later_store_outages_reset_connections(sim):
    s = sim("registers", store_outages=[[0.0, 2.0, "reset"]])
    with pytest.raises(ConnectionError):
        s.store("HEAD", "/")
    wait_for(lambda: _answers(s))


def test_unknown_scenarios_and_knobs_are_refused(tmp_path):
    for args in (["--scenario", "nope"], ["--set", "no_such_knob=1"], ["--set", "claim_outcome=\"odd\""]):
        done = subprocess.run([PYTHON, str(SIM), "--socket", str(tmp_path / "s"), *args],
                              capture_output=True, text=True, timeout=30)
        assert done.returncode == 2 and "vesk_sim: " in done.stderr, done.stderr


def test_hostile_answers_stream_in_the_forms_asked_for(sim):
    s = sim("registers", overrides={"GET /wide": {"wide": 3}, "GET /nested": {"nested": 4},
                                    "GET /huge": {"huge": 300_000}, "GET /endless": {"endless": True},
                                    "POST /moved": {"http": 302, "headers": [["Location", "ftp://x/y"]]}})
    assert json.loads(s.get("/wide")[2])["result"] == [[], [], []]
    assert json.loads(s.get("/nested")[2])["result"] == [[[[]]]]
    status, _, data = s.get("/huge")
    assert (status, len(data), set(json.loads(data)["result"])) == (200, 300_000, {"x"})
    conn = UnixConnection(s.socket)
    conn.request("GET", "/endless")
    response = conn.getresponse()
    assert response.getheader("Transfer-Encoding") == "chunked"
    assert len(response.read(1 << 20)) == 1 << 20, "still going after 1 MiB"
    conn.close()
    conn = UnixConnection(s.socket)
    conn.request("POST", "/moved", body=b"{}")
    response = conn.getresponse()
    assert (response.status, response.getheader("Location")) == (302, "ftp://x/y")
    conn.close()


def test_claim_redirect_to_ftp_leads_to_a_claim(sim):
    import urllib.request

    s = sim("claim-pending", claim_script=[{"redirect": "ftp"}])
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    conn.request("POST", "/device/v3/provisioning/claim/status", body=b'{"token":"t"}')
    response = conn.getresponse()
    location = response.getheader("Location")
    conn.close()
    assert response.status == 302 and location.startswith("ftp://127.0.0.1:")
    with urllib.request.urlopen(location, timeout=10) as ftp:
        assert json.loads(ftp.read()) == {"status": "claimed", "ttl_seconds": 900}
    assert [r["method"] for r in s.records() if r["server"] == "ftp"][:3] == ["CONNECT", "USER", "PASS"]


def test_a_payload_post_on_a_kept_alive_connection_is_dropped_when_asked(sim):
    s = sim("registers", drop_reused_post=True)
    conn = UnixConnection(s.socket)
    conn.request("GET", "/v2/system-info")
    conn.getresponse().read()
    conn.request("POST", "/v2/vesk/provisioning/registration-data", body=b"{}")
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        conn.getresponse()
    conn.close()
    status, _, _ = s.get("/v2/vesk/provisioning/registration-data", method="POST", body=b"{}")
    assert status == 200, "a POST on a connection of its own is answered"
