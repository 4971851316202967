"""Both flows on the real binary against peers that misbehave on purpose: snapd and the store
sending bodies without end, huge or nested past reason, the store redirecting to other
schemes or from https to plain http, snapd dropping a kept-alive connection as the payload
arrives, and a name server that never answers."""

import json
import pathlib
import re
import signal
import subprocess
import time

import pytest

import harness
from expect import ACCEPTED, CLAIM_PATH, FAST
from harness import _Step, on_stdout, send_signal

GIB = 1 << 30
STORE_URL = "/v2/vesk/appstore-url"
CANNOT_REACH = "Cannot reach the Vesk Appstore yet; will keep trying"
INTERRUPTED = "\nProvisioning interrupted: context canceled\n"
TOO_LARGE = 'snapd: decode response: Get "http://localhost/v2/vesk/appstore-url": read body: answer larger than 8 MiB'


def timed_signal(signum: int, sent: list[float]):
    """Sends `signum` and notes when."""
    step = send_signal(signum)

    def act(ctl):
        sent.append(time.time())
        step(ctl)

    return harness._Step(f"{step!r} (timed)", act)


# -- snapd's answers -----------------------------------------------------------------------

@pytest.mark.parametrize("answer, error", [
    ({"endless": True}, TOO_LARGE),
    ({"huge": GIB}, TOO_LARGE),
    ({"nested": 1_000_000}, "snapd: decode response: JSON nested deeper than 512 levels"),
    ({"wide": 2_000_000}, "snapd: decode response: JSON document too large: more than 8 MiB once parsed"),
    ({"huge": 8 << 20}, "snapd: decode response: JSON text longer than 1 MiB"),
], ids=["endless", "1GiB", "nested", "wide", "8MiB-text"])
def test_store_url_answer_out_of_bounds_is_fatal(namespaces, provisioning_bin, answer, error):
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario="claim-after-polls",
                         sim_set={"overrides": {f"GET {STORE_URL}": answer}}, timeout=90)

    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == "error: could not determine Appstore URL: " + error, result.stderr
    assert "Enter this token" not in result.stdout


@pytest.mark.parametrize("answer", [
    {"http": 400, "endless": True},
    {"http": 400, "huge": GIB},
    {"http": 400, "nested": 1_000_000},
    {"http": 400, "wide": 2_000_000},
], ids=["endless", "1GiB", "nested", "wide"])
def test_refusal_with_a_hostile_body_ends_the_basic_flow(namespaces, provisioning_bin, answer):
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="registers",
                         sim_set={"overrides": {f"POST {harness.REGISTRATION_PATH}": answer}}, timeout=90)

    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == ("error: submit registration data: snapd: POST registration-data "
                                              "returned status 400"), result.stderr
    assert "DONE" not in result.stdout
    assert len(result.payloads) == 1


def test_payload_is_sent_once_when_snapd_drops_a_kept_alive_connection(namespaces, provisioning_bin):
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="registers",
                         sim_set={"drop_reused_post": True}, timeout=90)

    posts = result.requests_to(harness.REGISTRATION_PATH, "POST")
    assert len(posts) == 1, [(r["conn"], r["request_no"], r["action"]) for r in posts]
    assert posts[0]["request_no"] == 1, "on a connection of its own"
    assert result.returncode == 0, result.stderr
    assert "result=registered os-serial=VSK-7Q4M-0001" in result.stdout.splitlines()[-1]


# -- the store's answers -------------------------------------------------------------------

@pytest.mark.parametrize("answer", [
    {"endless": True},
    {"huge": GIB},
    {"nested": 30_000},  # within the claim status's size cap, past the nesting limit
    {"redirect": "ftp"},
    {"redirect": "file"},
    {"redirect": "gopher"},
], ids=["endless", "1GiB", "nested", "ftp", "file", "gopher"])
def test_claim_status_out_of_bounds_is_no_answer(namespaces, provisioning_bin, answer):
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario="claim-after-polls",
                         sim_set={"claim_script": [answer]},
                         steps=[(on_stdout(re.escape(CANNOT_REACH)), send_signal(signal.SIGTERM))], timeout=90)

    assert result.returncode == 0, result.stderr
    # The connectivity watch may still put its first line out as the flow ends.
    assert INTERRUPTED.strip() in result.stderr.splitlines(), result.stderr
    assert CANNOT_REACH in result.stdout
    assert ACCEPTED not in result.stdout
    assert not result.payloads
    assert not [r for r in result.requests if r["server"] == "ftp"], "nothing spoke FTP"


# -- a store over https that redirects to plain http ---------------------------------------

@pytest.fixture(scope="module")
def store_certificate(tmp_path_factory) -> dict:
    """A certificate for 127.0.0.1 and its key, made for these tests and signed by itself: the
    store serves it, and the device trusts it as its only authority."""
    out = tmp_path_factory.mktemp("store-tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=vesk test store",
                    "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(out / "key.pem"), "-out", str(out / "cert.pem")],
                   check=True, capture_output=True)
    return {"cert": str(out / "cert.pem"), "key": str(out / "key.pem")}


def _watched_and_polled(live, since) -> bool:
    """The connectivity watch has spoken and the claim poll has had its outcome."""
    text = live.stdout() + live.stderr()
    return (("Internet connection" in text or "No internet connection" in text)
            and (CANNOT_REACH in text or ACCEPTED in text))


@pytest.mark.parametrize("status", [302, 307])
def test_an_https_store_cannot_lead_to_plain_http(namespaces, provisioning_bin, store_certificate, status):
    """The store, reached over verified TLS, redirects both the claim status and the probe to a
    plain-http listener that claims every token: neither is followed, so the token never goes
    out in clear and the plain answer is not believed; the poll narrates an error and goes on."""
    ca = pathlib.Path(store_certificate["cert"]).read_bytes()
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario="claim-pending",
                         sim_set={"store_tls": store_certificate, "store_probe_redirect": status,
                                  "claim_script": [{"redirect": "http", "status": status}]},
                         etc_files={"/etc/ssl/certs/ca-certificates.crt": ca},
                         steps=[(_Step("watched and polled", _watched_and_polled), send_signal(signal.SIGTERM))],
                         timeout=60)

    assert result.returncode == 0, result.stderr
    assert result.store_url.startswith("https://"), result.store_url
    # The store was reached over TLS and asked; the poll kept waiting until the signal ended it.
    polls = [r for r in result.requests if r["server"] == "store" and r["path"] == CLAIM_PATH]
    assert polls and all(json.loads(r["body"])["token"] for r in polls), result.requests
    assert [r for r in result.requests if r["server"] == "plain"] == [], "nothing went to plain http"
    assert CANNOT_REACH in result.stdout
    assert ACCEPTED not in result.stdout
    assert INTERRUPTED.strip() in result.stderr.splitlines(), result.stderr
    assert not result.payloads
    assert "No internet connection. Appstore unreachable." in result.stderr
    assert "Internet connection: OK" not in result.stderr


# -- name resolution -----------------------------------------------------------------------

def test_sigterm_while_the_store_name_never_resolves(namespaces, provisioning_bin):
    sent: list[float] = []
    result = harness.run(
        provisioning_bin, ["claiming-token", *FAST], scenario="claim-after-polls",
        sim_set={"store_url_host": "store.vesk.test", "dns_blackhole": True},
        etc_files={"/etc/resolv.conf": b"nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"},
        steps=[(lambda live, since: any(r["server"] == "dns" for r in live.requests()),
                harness._Step("wait", lambda ctl: None)),
               (harness.after(0.5), timed_signal(signal.SIGTERM, sent))],
        timeout=90)

    assert result.returncode == 0, result.stderr
    # The connectivity watch may still put its first line out as the flow ends.
    assert INTERRUPTED.strip() in result.stderr.splitlines(), result.stderr
    assert not [r for r in result.requests if r["server"] == "store"], "the name never resolved"
    # A hang guard, not a measure: waiting for the lookup would take its 30 s and more.
    assert result.exited_at - sent[0] < 5.0
