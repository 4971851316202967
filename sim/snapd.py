"""The simulated snapd: its state over time and the REST endpoints that show it.

State is computed from a few moments (seeded at, payload received at, registered or failed
at) whenever a request asks, so no timer runs. Two changes tell the story: "seed" (id 1),
whose tasks finish one after another until seeding is done, and "become-operational"
(id 2), spawned when seeding is done, which waits for the registration payload, generates
the device key and requests the serial, logging a retry line every `retry_every` seconds
while that takes long.
"""

import http
import json
import sys
import threading

from assertion import serial_assertion
from http_base import Request, Response, json_response, response_from_spec
from scenarios import Scenario
from timeline import Clock

SYSTEM_INFO = {
    "series": "16",
    "version": "2.66.1+vesk1",
    "os-release": {"id": "ubuntu-core", "version-id": "22"},
    "on-classic": False,
    "managed": False,
    "kernel-version": "6.1.0-vesk",
    "architecture": "arm64",
    "build-id": "0f3c9a7e51d2b4c8a6e9f0d1c2b3a4958677e6d5",
    "confinement": "strict",
    "system-mode": "run",
    "virtualization": "",
}

SEED_TASKS = [
    ("prerequisites", 'Ensure prerequisites for "core22" are available'),
    ("mount-snap", 'Mount snap "core22" (1380)'),
    ("mount-snap", 'Mount snap "vesk-gateway" (12)'),
    ("run-hook", 'Run install hook of "vesk-gateway" snap if present'),
    ("mark-seeded", "Mark system seeded"),
]


def sync(result) -> Response:
    return json_response(200, {"type": "sync", "status-code": 200, "status": "OK", "result": result})


def error(status: int, message: str, kind: str | None = None, value=None) -> Response:
    result = {"message": message}
    if kind is not None:
        result["kind"] = kind
    if value is not None:
        result["value"] = value
    phrase = http.HTTPStatus(status).phrase if status in http.HTTPStatus._value2member_map_ else ""
    return json_response(status, {"type": "error", "status-code": status, "status": phrase, "result": result})


class SnapdModel:
    """What snapd knows at a given moment; the endpoints read it, the payload POST changes it."""

    def __init__(self, sc: Scenario, clock: Clock, store_up_at: float):
        self.sc = sc
        self.clock = clock
        self.store_up_at = store_up_at
        self.lock = threading.Lock()
        self.payload: bytes | None = None
        self.payload_at: float | None = None
        if sc.registered:  # a history that ended a minute before the start
            self.seed_start, self.seeded_at = -180.0, -120.0
            self.registered_at, self.failed_at, self.payload_at = -60.0, None, -118.0
        else:
            self.seed_start, self.seeded_at = 0.0, sc.seed_after
            self.registered_at = self.failed_at = None

    # -- state at a moment -------------------------------------------------------------

    def seeded(self, now: float) -> bool:
        return self.seeded_at is not None and now >= self.seeded_at

    def serial_text(self, now: float) -> str | None:
        if self.registered_at is None or now < self.registered_at:
            return None
        return serial_assertion(self.sc.brand_id, self.sc.model, self.sc.serial, self.clock.stamp(self.registered_at))

    def warnings(self, now: float) -> list[dict]:
        found = []
        for at, message, *rest in self.sc.warnings:
            if now >= at:
                stamp = self.clock.stamp(at, int(rest[0]) if rest else 0)
                found.append({"message": message, "first-added": stamp, "last-added": stamp,
                              "expire-after": "672h0m0s", "repeat-after": "24h0m0s"})
        return found

    def changes(self, now: float) -> list[dict]:
        with self.lock:
            found = [self._seed_change(now)]
            if self.seeded(now):
                found.append(self._registration_change(now))
            return found

    # -- the registration payload ------------------------------------------------------

    def accept(self, payload: bytes, now: float) -> None:
        with self.lock:
            self.payload, self.payload_at = payload, now
            if self.registered_at is not None and self.registered_at <= now:
                return  # already registered; the payload is kept, nothing else happens
            self.registered_at = self.failed_at = None
            if self.sc.register_after is None or self.seeded_at is None:
                return
            start = max(now, self.seeded_at)
            if self.sc.register_waits_for_store:
                start = max(start, self.store_up_at)
            due = start + self.sc.register_after
            if self.sc.register_fails:
                self.failed_at = due
            else:
                self.registered_at = due

    def forget(self, now: float) -> None:
        with self.lock:
            self.payload = None
            if self.registered_at is None or self.registered_at > now:
                self.payload_at = self.registered_at = self.failed_at = None

    # -- change records ----------------------------------------------------------------

    def _seed_change(self, now: float) -> dict:
        end = self.seeded_at if self.seeded_at is not None else self.seed_start + 10.0
        step = (end - self.seed_start) / len(SEED_TASKS)
        specs = []
        for i, (kind, summary) in enumerate(SEED_TASKS):
            done = self.seed_start + step * (i + 1)
            if self.seeded_at is None and i == len(SEED_TASKS) - 1:
                done = None
            specs.append((kind, summary, done, []))
        return self._change("1", "seed", "Initialize system state", self.seed_start, specs, None, now)

    def _registration_change(self, now: float) -> dict:
        spawn = self.seeded_at
        sc = self.sc
        got_payload = self.payload_at if self.payload_at is not None else None
        key_done = None
        if got_payload is not None:
            key_done = max(got_payload, spawn) + 0.25 * (sc.register_after or 0.0)
        finish = self.registered_at if self.registered_at is not None else self.failed_at
        request_done = self.registered_at
        if finish is not None and key_done is not None:
            key_done = min(key_done, finish)
        retry_log = []
        if key_done is not None:
            t = key_done + sc.retry_every
            last = min(now, finish) if finish is not None else now
            while t < last:
                retry_log.append(f"{self.clock.stamp(t)} INFO {sc.retry_message}")
                t += sc.retry_every
        specs = [
            ("wait-registration-data", "Wait for registration data", got_payload, []),
            ("generate-device-key", "Generate device key", key_done, []),
            ("request-serial", "Request device serial", request_done, retry_log[-10:]),
        ]
        failed = None
        if self.failed_at is not None and now >= self.failed_at:
            failed = (2, self.failed_at, f"{self.clock.stamp(self.failed_at)} ERROR {sc.failure_message}")
        return self._change("2", "become-operational", sc.registration_summary, spawn, specs, failed, now)

    def _change(self, id_, kind, summary, spawn, specs, failed, now) -> dict:
        """A change record from its tasks' (kind, summary, done-at, log) and an optional
        failure (task index, time, log line); the first unfinished task is Doing."""
        tasks, waiting, status = [], False, "Done"
        for i, (task_kind, task_summary, done, log) in enumerate(specs):
            task = {"id": f"{id_}{i + 1:02d}", "kind": task_kind, "summary": task_summary,
                    "progress": {"label": "", "done": 0, "total": 1},
                    "spawn-time": self.clock.stamp(spawn)}
            if failed is not None and i == failed[0]:
                task["status"] = "Error"
                task["ready-time"] = self.clock.stamp(failed[1])
                log = log + [failed[2]]
                waiting, status = True, "Error"
            elif waiting:
                task["status"] = "Hold" if failed is not None else "Do"
            elif done is not None and now >= done:
                task["status"] = "Done"
                task["progress"]["done"] = 1
                task["ready-time"] = self.clock.stamp(done)
            else:
                task["status"] = "Doing"
                waiting, status = True, "Doing"
            if log:
                task["log"] = log
            tasks.append(task)
        change = {"id": id_, "kind": kind, "summary": summary, "status": status, "tasks": tasks,
                  "ready": status in ("Done", "Error"), "spawn-time": self.clock.stamp(spawn)}
        if status == "Error":
            change["err"] = f"cannot perform the following tasks:\n- {specs[failed[0]][1]} ({self.sc.failure_message})"
            change["ready-time"] = self.clock.stamp(failed[1])
        elif status == "Done":
            change["ready-time"] = max(t["ready-time"] for t in tasks)
        return change


class SnapdApp:
    """Routes snapd's REST requests to the model."""

    name = "snapd"

    def __init__(self, sc: Scenario, clock: Clock, store_url: str, store_up_at: float, log=None):
        self.sc = sc
        self.clock = clock
        self.store_url = store_url
        self.model = SnapdModel(sc, clock, store_up_at)
        self.log = log or (lambda message: sys.stderr.write(message + "\n"))
        self.routes = {
            "/v2/system-info": ("GET", self.system_info),
            "/v2/debug": ("GET", self.debug),
            "/v2/model/serial": ("GET", self.serial),
            "/v2/changes": ("GET", self.changes),
            "/v2/warnings": ("GET", self.warnings),
            "/v2/vesk/appstore-url": ("GET", self.appstore_url),
            "/v2/vesk/provisioning/registration-data": ("POST", self.registration_data),
        }

    def error_response(self, status: int, message: str) -> Response:
        return error(status, message)

    def handle(self, req: Request) -> Response:
        override = self.sc.overrides.get(f"{req.method} {req.path}")
        if override is not None:
            return response_from_spec(override)
        if req.path.startswith("/v2/changes/"):
            route = ("GET", self.change)
        else:
            route = self.routes.get(req.path)
        if route is None:
            return error(404, "not found")
        method, endpoint = route
        if req.method != method and not (method == "GET" and req.method == "HEAD"):
            return error(405, "method not allowed")
        return endpoint(req, self.clock.now())

    def system_info(self, req, now):
        return sync(SYSTEM_INFO)

    def debug(self, req, now):
        aspect = req.arg("aspect")
        if aspect != "seeding":
            return error(400, f"unknown debug aspect {aspect!r}")
        result = {"seeded": self.model.seeded(now), "preseeded": False}
        if self.model.seeded(now):
            result["seed-completion-time"] = self.clock.stamp(self.model.seeded_at)
        return sync(result)

    def serial(self, req, now):
        text = self.model.serial_text(now)
        if text is None:
            return error(404, "no serial assertion yet", "assertion-not-found", "serial")
        return Response(200, text.encode("utf-8"), content_type="application/x.ubuntu.assertion")

    def changes(self, req, now):
        select = req.arg("select") or "in-progress"
        keep = {"all": lambda c: True, "in-progress": lambda c: not c["ready"], "ready": lambda c: c["ready"]}
        if select not in keep:
            return error(400, "select should be one of: all,in-progress,ready")
        return sync([c for c in self.model.changes(now) if keep[select](c)])

    def change(self, req, now):
        wanted = req.path[len("/v2/changes/"):]
        for c in self.model.changes(now):
            if c["id"] == wanted:
                return sync(c)
        return error(404, f"cannot find change with id {wanted!r}", "not-found")

    def warnings(self, req, now):
        return sync(self.model.warnings(now))

    def appstore_url(self, req, now):
        if self.sc.appstore_url_status != 200:
            return error(self.sc.appstore_url_status, self.sc.appstore_url_message)
        return sync({"url": self.sc.appstore_url if self.sc.appstore_url is not None else self.store_url})

    def registration_data(self, req, now):
        if self.sc.drop_reused_post and req.reused:
            # A kept-alive connection that snapd gives up just as the request arrives.
            self.log("snapd: closing a kept-alive connection as the registration data arrives")
            return Response(action="close")
        try:
            document = json.loads(req.body)
        except (ValueError, UnicodeDecodeError) as err:
            self.log(f"snapd: undecodable registration data ({err})")
            return error(400, f"cannot decode request body into registration data: {err}")
        if not isinstance(document, dict):
            return error(400, "cannot decode request body into registration data: not an object")
        if "action" in document:
            if document["action"] != "forget":
                return error(400, f"unknown action {document['action']!r}")
            self.model.forget(now)
            self.log("snapd: registration data forgotten")
            return sync(None)
        if self.sc.payload_status != 200:
            self.log("snapd: registration data refused")
            message = self.sc.payload_message
            return error(self.sc.payload_status, message + "x" * (self.sc.payload_message_bytes - len(message)))
        self.model.accept(req.body, now)
        self.log(f"snapd: registration data received ({len(req.body)} bytes)")
        return sync(None)
