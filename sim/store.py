"""The simulated Vesk Appstore: the reachability probe, the claim-status endpoint, outages.

The base URL answers any HEAD or GET with 200 (or, with store_probe_redirect, that redirect to
the plain listener). The claim-status endpoint takes a POST with {"token": ...} and answers
from the scenario's claim script, one entry per poll, the last entry repeating; an entry
{"redirect": scheme} answers 302 (or its "status") to a URL of that scheme: "http" names the
plain listener's claim-status endpoint, which claims the token at once; the plain listener
(PlainApp, recorded as server "plain") is what a store over https must never lead the program
to. An outage from the start is played by not listening (the server starts
late, see vesk_sim.py); later outages by resetting connections ("refuse" or "reset"),
closing them unanswered ("close"), or holding them unanswered until the outage ends
("blackhole").
"""

import json
import sys
import threading

from http_base import Request, Response, json_response, response_from_spec
from scenarios import Scenario, claim_script
from timeline import Clock

CLAIM_PATH = "/device/v3/provisioning/claim/status"


class StoreApp:
    name = "store"

    def __init__(self, sc: Scenario, clock: Clock, log=None):
        self.sc = sc
        self.clock = clock
        self.prefix = sc.store_path.rstrip("/")
        self.script = claim_script(sc)
        self.polls = 0
        self.lock = threading.Lock()
        self.log = log or (lambda message: sys.stderr.write(message + "\n"))
        self.outages = [list(o) for o in sc.store_outages]
        self.ftp_port = 0  # of the FTP bait that redirects may point at (set by vesk_sim)
        self.plain_port = 0  # of the plain-http listener that redirects may point at (likewise)
        if sc.store_down_for > 0 and sc.store_down_mode != "refuse":
            # Refusing from the start is done by listening late; other modes are answers.
            self.outages.insert(0, [0.0, sc.store_down_for, sc.store_down_mode])

    def listen_after(self) -> float:
        """Seconds to wait before listening, so that early connections are refused."""
        return self.sc.store_down_for if self.sc.store_down_mode == "refuse" else 0.0

    def error_response(self, status: int, message: str) -> Response:
        return json_response(status, {"error": message})

    def handle(self, req: Request) -> Response:
        now = self.clock.now()
        for start, end, mode in self.outages:
            if start <= now < end:
                if mode == "blackhole":
                    return Response(action="hang", hang_seconds=end - now)
                return Response(action="close" if mode == "close" else "reset")
        if req.path == self.prefix + CLAIM_PATH:
            if req.method != "POST":
                return self.error_response(405, "method not allowed")
            return self.claim_status(req)
        if req.method in ("GET", "HEAD"):
            if req.path.rstrip("/") in ("", self.prefix) and self.sc.store_probe_redirect:
                location = f"http://127.0.0.1:{self.plain_port}/"
                return Response(self.sc.store_probe_redirect, b"", headers=[("Location", location)])
            if req.path.rstrip("/") in ("", self.prefix):
                return Response(200, b"Vesk Appstore\n", content_type="text/plain; charset=utf-8")
            return self.error_response(404, "not found")
        return self.error_response(405, "method not allowed")

    def claim_status(self, req: Request) -> Response:
        try:
            token = json.loads(req.body)["token"]
        except (ValueError, TypeError, KeyError, UnicodeDecodeError):
            return self.error_response(400, "request body must be a JSON object with a token")
        with self.lock:
            self.polls += 1
            spec = self.script[min(self.polls, len(self.script)) - 1]
            poll = self.polls
        self.log(f"store: claim-status poll {poll} for token {token!r}: {json.dumps(spec)}")
        if isinstance(spec, dict) and "redirect" in spec:
            return Response(spec.get("status", 302), b"",
                            headers=[("Location", self.redirect_target(spec["redirect"]))])
        return response_from_spec(spec)

    def redirect_target(self, scheme: str) -> str:
        """Where {"redirect": scheme} points: the plain listener's claim status for "http", the
        FTP bait's file that reads as a claim for "ftp", a local file for "file", the bait's
        port for any other scheme."""
        if scheme == "file":
            return "file:///etc/hostname"
        if scheme == "http":
            return f"http://127.0.0.1:{self.plain_port}{CLAIM_PATH}"
        return f"{scheme}://127.0.0.1:{self.ftp_port}/claim-status.json"


class PlainApp:
    """A plain-http listener beside the store: its claim-status endpoint says "claimed" (with a
    time limit of 900 s) to any request, a GET after a 302 included, and anything else gets 200,
    so that a client that follows a redirect to it, or believes it, shows."""

    name = "plain"

    def handle(self, req: Request) -> Response:
        if req.path == CLAIM_PATH:
            return json_response(200, {"status": "claimed", "ttl_seconds": 900})
        return Response(200, b"plain\n", content_type="text/plain; charset=utf-8")
