"""The basic flow on the real binary, against the simulator and against Debian's snapd: a whole
run (narration, the payload that reaches snapd, the final banner and the DONE line), signals,
the missing store URL, a refused payload, the flow's flags and the connectivity lines."""

import hashlib
import json
import os
import re
import shutil
import signal
import time

import pytest

import harness
from device import DEFAULT, DEFAULT_HARDWARE_JSON, FIFO
from expect import FAST, NEVER_SEEDS, POST_HANGS, final_banner, observing_after_submission, stamped, utc
from harness import on_request, on_stdout, send_signal

DONE = re.compile(r"DONE flow=basic version=1\.2\.0 result=(registered os-serial=\S+|incomplete) "
                  r"ended=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")
COLLECTED_AT = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z")
INCOMPLETE = ("\nProvisioning ended before the device was registered.\n"
              "Inspect 'snap changes' or 'journalctl -u snapd' for diagnostic detail.\n")
NO_STORE_WARNING = "warning: could not determine Appstore URL for connectivity watch: snapd: not found (status 404)\n"
OK_LINE = "Internet connection: OK (Appstore reachable)"
DOWN_LINE = ("No internet connection. Appstore unreachable. Registration will not complete until the network is "
             "back. Will keep checking.")


def only_requests(result) -> list[tuple[str, str]]:
    return [(r["method"], r["path"]) for r in result.requests]


# -- a whole run ---------------------------------------------------------------------------

def test_whole_run(namespaces, provisioning_bin):
    before = time.time()
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="registers", sim_set={"seed_after": 2.0},
                         timeout=90)
    after = time.time()

    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines(keepends=True)
    assert lines[0].startswith("START flow=basic ")
    assert stamped(result.stdout) == ["Snapd is installing initial applications...",
                                      "Snapd has installed initial applications",
                                      "Device registered (OS-Serial: VSK-7Q4M-0001)"]
    done = DONE.fullmatch(lines[-1].rstrip("\n"))
    assert done and done[1] == "registered os-serial=VSK-7Q4M-0001", lines[-1]
    assert int(before) - 1 <= utc(done[2]) <= after + 1
    assert result.stdout.endswith(final_banner("VSK-7Q4M-0001", "vesk", "vesk-gateway-one") + lines[-1])
    assert stamped(result.stderr) == [OK_LINE] and len(result.stderr.splitlines()) == 1, result.stderr
    assert len(result.requests_to("/", "HEAD", server="store")) == 1

    # The payload that reached snapd, byte for byte.
    [payload] = result.payloads
    document = json.loads(payload, object_pairs_hook=lambda pairs: pairs)
    assert [key for key, _ in document] == ["hardware", "collector", "collected_at"]
    collected_at = dict(document)["collected_at"]
    assert COLLECTED_AT.fullmatch(collected_at), collected_at
    assert int(before) - 1 <= utc(collected_at) <= after + 1
    binary_sha256 = hashlib.sha256(provisioning_bin.read_bytes()).hexdigest()
    assert payload.decode() == (
        '{"hardware":' + DEFAULT_HARDWARE_JSON
        + ',"collector":{"name":"vesk-provisioning","version":"1.2.0","binary_sha256":"' + binary_sha256 + '"}'
        + ',"collected_at":"' + collected_at + '"}')
    [post] = result.requests_to(harness.REGISTRATION_PATH, "POST")
    [store_url] = result.requests_to("/v2/vesk/appstore-url")
    assert store_url["seq"] < post["seq"], "the store URL is asked for before submitting"


# -- device facts that are no fact file ------------------------------------------------------

MIB = 1024 * 1024


def hardware_without(*keys: str, hostname: str | None = None, dmi_without: tuple[str, ...] = ()) -> dict:
    """The default device's hardware document without some facts."""
    hardware = json.loads(DEFAULT_HARDWARE_JSON)
    for key in keys:
        del hardware[key]
    if hostname is not None:
        hardware["hostname"] = hostname
    for key in dmi_without:
        del hardware["platform"]["dmi"][key]
    return hardware


# A fact file that is a FIFO, or larger than a fact can be, counts as unreadable: the fact is left
# out silently and the flow goes on (for /etc/hostname: the name the kernel reports).
@pytest.mark.parametrize("device, hardware", [
    (DEFAULT.but(hostname_file=FIFO, machine_id=FIFO),
     hardware_without("machine_id", hostname=DEFAULT.os_hostname)),
    (DEFAULT.but(hostname_file="h" * MIB, dmi={**DEFAULT.dmi, "board_vendor": "v" * MIB}),
     hardware_without(hostname=DEFAULT.os_hostname, dmi_without=("board_vendor",))),
    # Over the cap, the compatible list keeps its whole entries within the cap; the document
    # names the first one.
    (DEFAULT.but(dt_compatible=DEFAULT.dt_compatible + b"vesk,filler-entry\0" * (MIB // 18)),
     hardware_without()),
], ids=["fifos", "oversized", "compatible-over-the-cap"])
def test_fact_files_of_another_kind(namespaces, provisioning_bin, device, hardware):
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="registers", device=device, timeout=60)

    assert result.returncode == 0, result.stderr
    assert "result=registered" in result.stdout.splitlines()[-1]
    assert stamped(result.stderr) == [OK_LINE] and len(result.stderr.splitlines()) == 1, result.stderr
    [payload] = result.payloads
    assert json.loads(payload)["hardware"] == hardware


# -- the TPM that the device tree declares -----------------------------------------------------

PMIC = "soc/i2c@5c002000/stpmic@33/"
SPI_TPM = "soc/spi@44009000/tpm@0/"
NO_DRIVER = "warning: TPM: the firmware declares one, but no driver bound it within 10s"


# Before collecting, the program gives the driver of a TPM that the device tree declares up to
# 10 s to bind it. A node that is no TPM (a power-management chip whose compatible holds "tpm")
# or a disabled one is not waited for.
@pytest.mark.parametrize("nodes, warned", [
    ({PMIC + "compatible": b"st,stpmic1\0", PMIC + "status": b"okay\0"}, False),
    ({SPI_TPM + "compatible": b"infineon,slb9670\0tcg,tpm_tis-spi\0"}, True),
    ({SPI_TPM + "compatible": b"infineon,slb9670\0tcg,tpm_tis-spi\0", SPI_TPM + "status": b"disabled\0"}, False),
], ids=["pmic", "spi-tpm-without-driver", "disabled-tpm"])
def test_tpm_declared_by_the_device_tree(namespaces, provisioning_bin, nodes, warned):
    device = DEFAULT.but(tpm=None, dt_nodes=nodes)
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="registers", device=device, timeout=60)

    assert result.returncode == 0, result.stderr
    assert "result=registered" in result.stdout.splitlines()[-1]
    lines = result.stderr.splitlines()
    assert [line for line in lines if "TPM" in line] == ([NO_DRIVER] if warned else []), result.stderr
    assert stamped(result.stderr) == [OK_LINE] and len(lines) == 1 + warned, result.stderr
    [payload] = result.payloads
    assert json.loads(payload)["hardware"]["tpm"] == {"present": False}


# -- the running image's hash ------------------------------------------------------------------

RUN_COPY = harness.STATE_PATH + "/vesk-provisioning"


def copy_program(program, state: dict):
    """A state set-up that puts a copy of the program in the state directory, where the test can
    replace it while it runs (the installed path is a bind mount, which cannot be replaced)."""

    def setup(directory):
        state["dir"] = directory
        shutil.copy(program, directory / "vesk-provisioning")

    return setup


def upgrade(state: dict, how: str):
    """An action that does to the running program's file what an upgrade does: put a new file in
    its place, or remove it."""

    def action(ctl):
        path = state["dir"] / "vesk-provisioning"
        if how == "replaced":
            new = path.with_name("vesk-provisioning.new")
            new.write_bytes(b"#!/bin/sh\necho the upgrade\n")
            new.chmod(0o755)
            os.rename(new, path)
        else:
            os.unlink(path)

    return action


@pytest.mark.skipif(bool(harness.runner_prefix()),
                    reason="the emulator opens the program's path for /proc/self/exe, not the running image")
@pytest.mark.parametrize("how", ["replaced", "deleted"])
def test_hash_of_the_running_image(namespaces, provisioning_bin, how):
    state: dict = {}
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="registers", sim_set={"seed_after": 2.0},
                         exec_path=RUN_COPY, state_setup=copy_program(provisioning_bin, state),
                         steps=[(on_stdout("Snapd is installing"), upgrade(state, how))], timeout=90)

    assert result.returncode == 0, result.stderr
    assert "result=registered" in result.stdout.splitlines()[-1]
    assert "binary_sha256" not in result.stderr, result.stderr
    [payload] = result.payloads
    collector = json.loads(payload)["collector"]
    assert collector["binary_sha256"] == hashlib.sha256(provisioning_bin.read_bytes()).hexdigest()
    assert ("vesk-provisioning" in result.state) == (how == "replaced"), "the upgrade happened during the run"


@pytest.mark.parametrize("scenario, sim_set, shown, done_serial", [
    ("registers", {"serial": "", "brand_id": "", "model": ""}, ("(missing)", "(unknown)", "(unknown)"), "unknown"),
    ("registered-empty-serial", {}, ("(missing)", "vesk", "vesk-gateway-one"), "unknown"),
], ids=["empty-headers", "no-serial-header"])
def test_final_banner_fallbacks(namespaces, provisioning_bin, scenario, sim_set, shown, done_serial):
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario=scenario, sim_set=sim_set, timeout=90)

    assert result.returncode == 0, result.stderr
    last = result.stdout.splitlines(keepends=True)[-1]
    assert DONE.fullmatch(last.rstrip("\n"))[1] == f"registered os-serial={done_serial}"
    assert result.stdout.endswith(final_banner(*shown) + last)


# -- signals -------------------------------------------------------------------------------

@pytest.mark.parametrize("sim_set, when, signum, error", [
    (NEVER_SEEDS, on_stdout("installing initial applications"), signal.SIGINT, "snapd did not become ready: "),
    (NEVER_SEEDS, on_stdout("installing initial applications"), signal.SIGTERM, "snapd did not become ready: "),
    (POST_HANGS, on_request(harness.REGISTRATION_PATH, "POST"), signal.SIGINT, "submit registration data: "),
], ids=["seeding-SIGINT", "seeding-SIGTERM", "submitting-SIGINT"])
def test_signal_before_submission_is_fatal(namespaces, provisioning_bin, sim_set, when, signum, error):
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="registers", sim_set=sim_set,
                         steps=[(when, send_signal(signum))], timeout=90)

    assert result.returncode == 1
    assert result.stderr.splitlines()[-1].startswith("error: " + error), result.stderr
    assert "DONE" not in result.stdout and "Provisioning" not in result.stdout


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_signal_after_submission(namespaces, provisioning_bin, signum):
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="slow-register",
                         steps=[(observing_after_submission, send_signal(signum))], timeout=90)

    assert result.returncode == 0, result.stderr
    assert len(result.payloads) == 1
    last = result.stdout.splitlines(keepends=True)[-1]
    assert DONE.fullmatch(last.rstrip("\n"))[1] == "incomplete"
    assert result.stdout.endswith(INCOMPLETE + last)
    assert "Provisioning complete" not in result.stdout
    assert stamped(result.stderr) == [OK_LINE], "a cancelled observation writes nothing"


# -- snapd's answers -----------------------------------------------------------------------

def test_store_url_missing(namespaces, provisioning_bin):
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="no-store-endpoint", timeout=90)

    assert result.returncode == 0, result.stderr
    assert result.stderr == NO_STORE_WARNING
    assert not [r for r in result.requests if r["server"] == "store"]
    assert len(result.payloads) == 1
    assert "result=registered os-serial=VSK-7Q4M-0001" in result.stdout.splitlines()[-1]


def test_payload_rejected(namespaces, provisioning_bin):
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="rejects-payload", timeout=90)

    assert result.returncode == 1
    # The last line, whole; the connectivity watch's first line may or may not come before it.
    assert ("\n" + result.stderr).endswith("\nerror: submit registration data: snapd: cannot accept "
                                          "registration data: invalid device facts (status 400)\n"), result.stderr
    assert "DONE" not in result.stdout and "Provisioning" not in result.stdout
    assert len(result.requests_to(harness.REGISTRATION_PATH)) == 1, "no retry"


# -- flags ---------------------------------------------------------------------------------

def poll_gaps(result) -> list[float]:
    times = [r["time"] for r in result.requests_to("/v2/system-info")]
    return [b - a for a, b in zip(times, times[1:])]


@pytest.mark.parametrize("flags, low, high", [
    (["--observe-interval=2s"], 1.8, 4.4),
    (["--observe-interval", "2s"], 1.8, 4.4),
    (["-observe-interval=2s"], 1.8, 4.4),
    (["--observe-interval=0"], 4.5, 7.5),  # the observer's own 5 s
    (["word", "--observe-interval=2s"], 4.5, 7.5),  # parsing stops at the word
], ids=["2s", "2s-next-arg", "2s-one-dash", "zero", "after-a-word"])
def test_observe_interval(namespaces, provisioning_bin, flags, low, high):
    # snapd never seeds; three rounds of polling show the interval, then SIGINT ends the wait.
    result = harness.run(provisioning_bin, ["basic", *flags], scenario="registers", sim_set={"seed_after": None},
                         steps=[(on_request("/v2/system-info", count=3), send_signal(signal.SIGINT))], timeout=90)

    assert result.returncode == 1, result.stderr
    gaps = poll_gaps(result)
    assert len(gaps) >= 2
    assert all(low <= gap <= high for gap in gaps[:2]), gaps


@pytest.mark.parametrize("flags, status", [
    (["--bogus"], 2),
    (["--observe-interval=fast"], 2),
    (["--observe-interval"], 2),
    (["--observe-interval=5"], 2),  # a number needs a unit
    (["-h"], 0),
    (["--help"], 0),
])
def test_flag_errors_and_help(namespaces, provisioning_bin, flags, status):
    result = harness.run(provisioning_bin, ["basic", *flags], scenario="registers", timeout=60)

    assert result.returncode == status
    assert "how often to poll snapd for registration progress after submission" in result.stderr
    assert "basic" in result.stderr
    assert len(result.stdout.splitlines()) == 1, "only the START line"
    assert only_requests(result) == [("GET", "/v2/model/serial")], "nothing but the registered check"


# -- connectivity --------------------------------------------------------------------------

def test_store_down_at_start(namespaces, provisioning_bin):
    # The watch checks again only after 30 s, so only its first line shows in this run.
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="store-down-then-up", scale=0.5, timeout=90)

    assert result.returncode == 0, result.stderr
    assert stamped(result.stderr) == [DOWN_LINE]
    assert "result=registered" in result.stdout.splitlines()[-1]


# -- Debian's snapd ------------------------------------------------------------------------

def test_against_real_snapd(real_snapd, provisioning_bin):
    result = harness.run(provisioning_bin, ["basic", *FAST], snapd="real", timeout=180)

    assert result.returncode == 1, result.sim_log
    assert stamped(result.stdout) == ["Snapd has installed initial applications"]
    assert result.stderr == NO_STORE_WARNING + "error: submit registration data: snapd: not found (status 404)\n"
