"""Named scenarios: what the simulated snapd and store do, and when.

A scenario is a set of knobs (the `Scenario` fields). Each named scenario is a short table of
knob values over the defaults, which describe a device that seeds after about a second,
waits for the registration payload, registers about two seconds after it arrives, and whose
store answers the reachability probe and lets the token be claimed on the third poll.
Times are seconds from the simulator's start (or from the payload's arrival); the scale
factor multiplies every one of them, so tests run the same story faster.
"""

import dataclasses
import json
from dataclasses import dataclass, field

# Knobs that hold a duration in seconds (scaled by the scale factor).
DURATIONS = ("snapd_down_for", "seed_after", "register_after", "retry_every", "store_down_for")


@dataclass
class Scenario:
    name: str = "registers"
    description: str = ""

    # snapd
    snapd_down_for: float = 0.0  # socket bound but not listening (connections refused)
    seed_after: float | None = 1.0  # None: never seeds
    registered: bool = False  # holds a serial from the start
    register_after: float | None = 2.0  # from the payload (or the store coming up); None: never
    register_fails: bool = False  # the registration change ends in Error instead
    register_waits_for_store: bool = True  # registration cannot finish while the store is down
    retry_every: float = 20.0  # spacing of the retry lines in the serial request task's log
    retry_message: str = "cannot deliver device serial request: store is busy, will retry"
    failure_message: str = "cannot deliver device serial request: device facts rejected by the store"
    serial: str | None = "VSK-7Q4M-0001"  # None: the assertion has no serial header
    brand_id: str = "vesk"
    model: str = "vesk-gateway-one"
    registration_summary: str = "Initialize device"  # of the become-operational change
    appstore_url: str | None = None  # None: the simulated store's own address + store_path
    appstore_url_status: int = 200  # other than 200: a snapd error with appstore_url_message
    appstore_url_message: str = "no Appstore configured for this device"
    payload_status: int = 200  # other than 200: a snapd error with payload_message
    payload_message: str = "cannot accept registration data: invalid device facts"
    payload_message_bytes: int = 0  # more than its length: payload_message padded with "x" to this size
    warnings: list = field(default_factory=list)  # [[seconds, message], ...] raised at those times
    overrides: dict = field(default_factory=dict)  # {"GET /v2/warnings": reply spec, ...}
    drop_reused_post: bool = False  # close unanswered a payload POST on a kept-alive connection

    # store
    store_path: str = ""  # path of the Appstore base URL, e.g. "/api"
    store_down_for: float = 0.0  # from the start: the store does not answer
    store_down_mode: str = "refuse"  # refuse | blackhole (accepts and never answers) | reset
    store_outages: list = field(default_factory=list)  # [[from, until, mode], ...] later outages
    claim_polls: int = 2  # claim-status polls answered "pending" before the outcome
    claim_outcome: str = "claimed"  # claimed | expired | pending | html | unexpected
    ttl_seconds: int | None = 900  # of the "claimed" answer; None leaves the key out
    claim_script: list | None = None  # explicit answers per poll (the last repeats); see store.py
    store_url_host: str | None = None  # names the store by this host name in the Appstore URL
    dns_blackhole: bool = False  # a name server on 127.0.0.1:53 that never answers
    # {"cert": PEM file, "key": PEM file}: the store speaks https with them (None: plain http)
    store_tls: dict | None = None
    store_probe_redirect: int | None = None  # the base URL answers this redirect to the plain listener

    def scaled(self, factor: float) -> "Scenario":
        """A copy with every duration multiplied by `factor`."""
        copy = dataclasses.replace(self)
        for name in DURATIONS:
            value = getattr(copy, name)
            if value is not None:
                setattr(copy, name, value * factor)
        copy.store_outages = [[a * factor, b * factor, *rest] for a, b, *rest in self.store_outages]
        copy.warnings = [[at * factor, *rest] for at, *rest in self.warnings]
        return copy


# name: (description, knobs over the defaults)
SCENARIOS: dict[str, tuple[str, dict]] = {
    "registers": ("seeds after ~1 s, takes the payload, registers ~2 s later", {}),
    "registered": ("holds a serial assertion from the start", {"registered": True}),
    "registered-empty-serial": (
        "holds a serial assertion without a serial header",
        {"registered": True, "serial": None},
    ),
    "no-store-endpoint": (
        "answers 404 with a snapd error for the Appstore URL",
        {"appstore_url_status": 404, "appstore_url_message": "not found"},
    ),
    "rejects-payload": ("refuses the registration payload with 400 and a message", {"payload_status": 400}),
    "snapd-late": ("snapd refuses connections for the first 2 s", {"snapd_down_for": 2.0}),
    "store-down-then-up": (
        "the store refuses connections for 6 s; registration waits for it",
        {"store_down_for": 6.0, "retry_every": 1.0,
         "retry_message": "cannot deliver device serial request: dial tcp: connection refused"},
    ),
    "slow-register": (
        "registration stays in progress for 150 s, logging retries every 20 s",
        {"register_after": 150.0, "retry_every": 20.0},
    ),
    "register-error": (
        "the registration change fails 2 s after the payload; no serial ever",
        {"register_fails": True},
    ),
    "warnings": (
        "like registers, with snapd warnings raised at 0.5 s and 1.5 s",
        {"warnings": [[0.5, "cannot refresh snap \"vesk-gateway\": store unavailable"],
                      [1.5, "disk space is running low on /var/lib/snapd"]]},
    ),
    "hostile-texts": (
        "registration stays in progress for 150 s; escape sequences and line breaks in snapd's "
        "warnings, the registration change's summary and its task's log",
        {"register_after": 150.0, "retry_every": 5.0,
         "retry_message": "cannot deliver device serial request: \x1b[2J\x1b[Hscreen cleared\rover",
         "registration_summary": "Initialize device\x1b]0;owned\x07\u009b31m",
         "warnings": [[0.5, "disk \x1b[2J\x1b[Hfull"],
                      [1.0, "retitled \x1b]0;owned\x07\nSnapd warning: forged line"]]},
    ),
    "serial-with-space": (
        "registers with a serial that holds a space and what looks like another key",
        {"serial": "VSK-7Q4M 0001 result=incomplete"},
    ),
    "serial-with-line-break": (
        "registers with a serial whose continuation line looks like a whole DONE line",
        {"serial": "VSK-7Q4M-0001\n    DONE flow=basic version=1.2.0 result=registered os-serial=forged "
                   "ended=2026-01-01T00:00:00Z"},
    ),
    "store-url-slashes": ("reports an Appstore URL made only of slashes", {"appstore_url": "///"}),
    "claim-after-polls": ("like registers; the token is claimed on the third poll, ttl 900 s", {}),
    "claim-no-ttl": ("the token is claimed on the third poll without ttl_seconds", {"ttl_seconds": None}),
    "claim-pending": ("the token is never claimed", {"claim_outcome": "pending"}),
    "claim-expired": ("the token expires on the third poll", {"claim_outcome": "expired"}),
    "claim-unreachable": (
        "the store refuses connections (for ever unless store_down_for is set), then claims",
        {"store_down_for": 1e6, "claim_polls": 0},
    ),
    "claim-html": ("the claim endpoint answers 200 with an HTML page", {"claim_outcome": "html"}),
    "claim-unexpected": (
        "500 with pending, then an unknown status twice, then no status, then claimed",
        {"claim_outcome": "unexpected"},
    ),
}


def claim_script(sc: Scenario) -> list:
    """The claim-status answers, one per poll; the last one repeats for ever."""
    if sc.claim_script is not None:
        return list(sc.claim_script)
    claimed = {"status": "claimed"}
    if sc.ttl_seconds is not None:
        claimed["ttl_seconds"] = sc.ttl_seconds
    pending = ["pending"] * sc.claim_polls
    if sc.claim_outcome == "claimed":
        return pending + [claimed]
    if sc.claim_outcome == "expired":
        return pending + ["expired"]
    if sc.claim_outcome == "pending":
        return ["pending"]
    if sc.claim_outcome == "html":
        return pending + [{"http": 200, "type": "text/html", "body": "<html><body>Maintenance</body></html>"}]
    if sc.claim_outcome == "unexpected":
        return [{"http": 500, "json": {"status": "pending"}}, "mystery", "mystery", {"http": 200, "json": {}}, claimed]
    raise ValueError(f"unknown claim_outcome {sc.claim_outcome!r}")


def parse_setting(text: str) -> tuple[str, object]:
    """Reads one knob setting "name=value"; the value is JSON when it parses, else text."""
    name, sep, raw = text.partition("=")
    if not sep:
        raise ValueError(f"setting {text!r} is not name=value")
    name = name.strip().replace("-", "_")
    try:
        value = json.loads(raw)
    except json.JSONDecodeError:
        value = raw
    return name, value


def make(name: str, settings: dict | None = None, scale: float = 1.0) -> Scenario:
    """The named scenario with `settings` applied over its knobs, then scaled."""
    if name not in SCENARIOS:
        raise ValueError(f"unknown scenario {name!r}; known: {', '.join(SCENARIOS)}")
    description, knobs = SCENARIOS[name]
    sc = Scenario(name=name, description=description)
    known = {f.name for f in dataclasses.fields(Scenario)} - {"name", "description"}
    for key, value in {**knobs, **(settings or {})}.items():
        if key not in known:
            raise ValueError(f"unknown knob {key!r}; known: {', '.join(sorted(known))}")
        setattr(sc, key, value)
    if scale <= 0:
        raise ValueError("scale must be positive")
    claim_script(sc)  # reject a bad claim_outcome at start rather than at the first poll
    return sc.scaled(scale)
