"""The claiming-token flow on the real binary, against the simulator and against Debian's snapd:
a claimed and registered run (token banner, token file, the payload with the claim), the token
file's reuse and replacement and token paths that are no regular file, the ways into cleanup
and reboot (expired token, passed deadline, Alt+R while polling and while registering), the
reboot commands, signals (also during the cleanup), fatal errors, and the console's terminal attributes after each
ending."""

import json
import os
import re
import signal
import stat
import termios
import time

import pytest

import harness
from device import DEFAULT_HARDWARE_JSON
from expect import (ACCEPTED, CLAIM_AT_ONCE, CLAIM_PATH, FAST, HINT, POST_HANGS, REGISTRATION, STAMP, WAITING,
                    final_banner, observing_after_submission, polling, token_banner, unstamped)
from harness import (after, capture_console_attrs, kill_program, on_reboot, on_request, on_stdout, send_signal,
                     type_keys)

TOKEN = re.compile(r"[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}")
TOKEN_LINE = re.compile(r"^\| {12}(\S{14}) {12}\|$", re.M)
TOKEN_PATH = harness.STATE_PATH + "/claiming-token"
FORGET = b'{"action":"forget"}'
SERIAL = "VSK-7Q4M-0001"
ALT_R = b"\x1br"
CLEANUP = "Cleaning up and rebooting to start over..."
COUNTDOWN = "\n" + "".join(f"  Rebooting in {n}...\n" for n in range(5, 0, -1)) + "\n"
DONE = re.compile(r"DONE flow=claiming-token version=1\.2\.0 result=registered os-serial=VSK-7Q4M-0001 "
                  r"ended=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n")
FINAL_BANNER = final_banner(SERIAL, "vesk", "vesk-gateway-one")
SYSTEMCTL_REBOOT = {"path": "/usr/bin/systemctl", "argv": ["reboot"], "fds": ["/dev/null"] * 3}
ALL_REBOOTS_FAIL = {"/usr/bin/systemctl": 1, "/bin/systemctl": 1, "/sbin/reboot": 1}
NEVER_REGISTERS = {"claim_polls": 0, "register_after": None}


def log_lines(result) -> list[str]:
    """The time-stamped lines on standard error, without their stamp and without the
    connectivity watch, whose first line races with the flow."""
    return [line[11:] for line in result.stderr.splitlines()
            if STAMP.match(line) and not line[11:].startswith("Internet connection")]


def shown_token(result) -> str:
    [token] = TOKEN_LINE.findall(result.stdout)
    return token


def header(record: dict, name: str) -> list[str]:
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


def forgets(result) -> list[dict]:
    return [r for r in result.requests_to(REGISTRATION, "POST") if harness.body(r) == FORGET]


def claim_of(payload: bytes) -> dict:
    return json.loads(payload)["claim"]


def assert_raw(attrs: list, before: list) -> None:
    """The input attributes cfmakeraw gives: no echo, no line editing, no signal keys,
    eight-bit characters, reads that return at every byte; output processing as before, so
    that lines written to the same console still start at its left edge."""
    iflag, oflag, cflag, lflag, _, _, cc = attrs
    assert lflag & (termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN) == 0
    assert iflag & (termios.ICRNL | termios.IXON | termios.ISTRIP | termios.BRKINT) == 0
    assert oflag == before[1] and oflag & termios.OPOST
    assert cflag & (termios.CSIZE | termios.PARENB) == termios.CS8
    assert cc[termios.VMIN] in (1, b"\x01") and cc[termios.VTIME] in (0, b"\x00")


def assert_console_restored(result, raw_label: str | None = "raw") -> None:
    before, after_ = result.console_attrs["before"], result.console_attrs["after"]
    assert before[3] & termios.ICANON, "the test console starts in canonical mode"
    if raw_label is not None:
        assert_raw(result.console_attrs[raw_label], before)
    assert after_ == before


def stat_token_file(into: dict):
    """An action that stats the token file as the program sees it, through its mount namespace."""

    def action(ctl):
        into["stat"] = os.stat(f"/proc/{ctl.pid}/root{TOKEN_PATH}")

    return action


# -- a claimed and registered run ---------------------------------------------------------

def test_claimed_and_registered(namespaces, provisioning_bin):
    token_file: dict = {}
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario="claim-after-polls",
                         sim_set={**CLAIM_AT_ONCE, "store_path": "/api//"},
                         steps=[(on_stdout("Waiting for you"), capture_console_attrs("raw")),
                                (after(0), stat_token_file(token_file))],
                         timeout=90)

    assert result.returncode == 0, result.stderr
    token = shown_token(result)
    assert TOKEN.fullmatch(token), token
    done = result.stdout.splitlines(keepends=True)[-1]
    assert DONE.fullmatch(done), done
    assert unstamped(result.stdout).endswith(
        "[T] Snapd has installed initial applications\n" + token_banner(token) + HINT
        + f"[T] {WAITING}\n[T] {ACCEPTED}\n[T] Device registered (OS-Serial: {SERIAL})\n" + FINAL_BANNER + done)
    assert log_lines(result) == [] and "warning" not in result.stderr, result.stderr

    assert result.state == {"claiming-token": token.encode() + b"\n"}
    assert token_file["stat"].st_mode & 0o7777 == 0o600

    # The claim-status URL keeps the base URL's path and drops its trailing slashes.
    [poll] = result.requests_to("/api" + CLAIM_PATH, "POST", server="store")
    assert harness.body(poll) == b'{"token":"' + token.encode() + b'"}'
    assert header(poll, "Content-Type") == ["application/json"]

    [payload] = result.payloads
    assert payload.startswith(b'{"claim":{"token":"' + token.encode() + b'"},"hardware":'
                              + DEFAULT_HARDWARE_JSON.encode() + b',"collector":{"name":"vesk-provisioning",')
    [post] = result.requests_to(REGISTRATION, "POST")
    assert poll["seq"] < post["seq"], "the payload goes to snapd only after the claim"
    assert not result.reboot_calls
    assert_console_restored(result)


# -- the token file -------------------------------------------------------------------------

STORED = "ABCD-EFGH-JKMN"


@pytest.mark.parametrize("flags, state_files, readonly, reused, stored", [
    ([], {"claiming-token": STORED.encode() + b"\n"}, False, True, "same"),
    (["--reset-token"], {"claiming-token": STORED.encode() + b"\n"}, False, False, "new"),
    ([], {}, True, False, "none"),
], ids=["reused", "reset-token", "unwritable-directory"])
def test_token_file(namespaces, provisioning_bin, flags, state_files, readonly, reused, stored):
    result = harness.run(provisioning_bin, ["claiming-token", *FAST, *flags], scenario="claim-after-polls",
                         sim_set=CLAIM_AT_ONCE, state_files=state_files, state_readonly=readonly, timeout=90)

    assert result.returncode == 0, result.stderr
    token = shown_token(result)
    assert (token == STORED) == reused, token
    if not reused:
        assert TOKEN.fullmatch(token), token
    assert claim_of(result.payloads[0]) == {"token": token}, "the flow goes on with the token shown"
    assert DONE.fullmatch(result.stdout.splitlines(keepends=True)[-1])
    expected_file = {"same": {"claiming-token": STORED.encode() + b"\n"},
                     "new": {"claiming-token": token.encode() + b"\n"}, "none": {}}[stored]
    assert result.state == expected_file
    warnings = [line for line in result.stderr.splitlines() if line.startswith("warning: ")]
    if readonly:
        [warning] = warnings
        assert TOKEN_PATH in warning, warning
    else:
        assert warnings == []


def lstat_state(state: dict, names: list[str], into: dict):
    """An action that records what each name in the state directory is (without following it)."""

    def action(ctl):
        into.update({name: os.lstat(state["dir"] / name) for name in names})

    return action


def remember_dir(state: dict, make):
    def setup(directory):
        state["dir"] = directory
        make(directory)

    return setup


def make_null(directory):
    os.mknod(directory / "null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))


def make_dangling_link(directory):
    (directory / "tokens").mkdir()
    os.symlink("tokens/claiming-token", directory / "claiming-token")


# A copy of /dev/null in the state directory stands for it, so that a fault replaces the copy.
@pytest.mark.parametrize("make, flags, warning, kinds", [
    (make_null, ["--token-file=/var/lib/snapd/null"],
     "warning: token: failed to persist to /var/lib/snapd/null: /var/lib/snapd/null is a character device, "
     "not a regular file", {"null": stat.S_IFCHR}),
    (make_dangling_link, [], None, {"claiming-token": stat.S_IFLNK, "tokens/claiming-token": stat.S_IFREG}),
], ids=["dev-null", "dangling-link"])
def test_token_path_of_another_kind(namespaces, provisioning_bin, make, flags, warning, kinds):
    state: dict = {}
    seen: dict = {}
    result = harness.run(provisioning_bin, ["claiming-token", *FAST, *flags], scenario="claim-after-polls",
                         sim_set=CLAIM_AT_ONCE, state_setup=remember_dir(state, make),
                         steps=[(on_stdout("Waiting for you"), lstat_state(state, list(kinds), seen))], timeout=90)

    assert result.returncode == 0, result.stderr
    token = shown_token(result)
    assert TOKEN.fullmatch(token), token
    assert claim_of(result.payloads[0]) == {"token": token}, "the flow goes on with the token shown"
    assert DONE.fullmatch(result.stdout.splitlines(keepends=True)[-1])
    assert [line for line in result.stderr.splitlines() if line.startswith("warning: ")] == (
        [warning] if warning else [])
    assert {name: stat.S_IFMT(st.st_mode) for name, st in seen.items()} == kinds
    if "null" in kinds:
        assert seen["null"].st_rdev == os.makedev(1, 3)
    else:
        assert result.state == {"claiming-token": token.encode() + b"\n"}, "written through the link"


def polling_or_stuck(live, since) -> bool:
    """Polling, or long enough to know that the program is stuck before it."""
    return polling(live, since) or time.monotonic() - since > 5


def test_fifo_at_token_path_then_sigterm(namespaces, provisioning_bin):
    state: dict = {}
    seen: dict = {}
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario="claim-pending",
                         state_setup=remember_dir(state, lambda d: os.mkfifo(d / "claiming-token")),
                         steps=[(polling_or_stuck, lstat_state(state, ["claiming-token"], seen)),
                                (after(0), send_signal(signal.SIGTERM))],
                         timeout=60)

    assert result.returncode == 0, result.stderr
    assert result.stderr.endswith("\nProvisioning interrupted: context canceled\n"), result.stderr
    warning = (f"warning: token: failed to persist to {TOKEN_PATH}: {TOKEN_PATH} is a FIFO, "
               "not a regular file")
    assert [line for line in result.stderr.splitlines() if line.startswith("warning: ")] == [warning]
    token = shown_token(result)
    [poll, *_] = result.requests_to(CLAIM_PATH, "POST", server="store")
    assert harness.body(poll) == b'{"token":"' + token.encode() + b'"}'
    assert stat.S_ISFIFO(seen["claiming-token"].st_mode)
    assert_console_restored(result, raw_label=None)


# -- cleanup and reboot -----------------------------------------------------------------------

RESET = ["Reset requested by operator (Alt+R)."]
STOP_AT_REBOOT = [(on_reboot(), capture_console_attrs("at reboot")), (after(1.5), kill_program())]


@pytest.mark.parametrize("scenario, sim_set, trigger, log, before_cleanup, payloads", [
    ("claim-expired", CLAIM_AT_ONCE, [], [],
     "Token expired before registration completed\n", 0),
    ("claim-after-polls", {**NEVER_REGISTERS, "ttl_seconds": 4}, [],
     ["Token expired before registration completed."], ACCEPTED + "\n", 1),
    ("claim-pending", {}, [(polling, capture_console_attrs("raw")), (after(0.3), type_keys(ALT_R))],
     RESET, WAITING + "\n\n", 0),
    ("claim-after-polls", NEVER_REGISTERS,
     [(on_stdout("Token accepted"), capture_console_attrs("raw")), (observing_after_submission, type_keys(ALT_R))],
     RESET, ACCEPTED + "\n\n", 1),
], ids=["token-expired", "deadline-while-registering", "alt-r-while-polling", "alt-r-while-registering"])
def test_cleanup_and_reboot(namespaces, provisioning_bin, scenario, sim_set, trigger, log, before_cleanup, payloads):
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario=scenario, sim_set=sim_set,
                         steps=[*trigger, *STOP_AT_REBOOT], timeout=90)

    assert result.returncode == -signal.SIGKILL, "still in the wait after the accepted reboot command"
    assert log_lines(result) == [*log, CLEANUP], result.stderr
    assert unstamped(result.stdout).endswith("[T] " + before_cleanup + COUNTDOWN), result.stdout
    assert "DONE" not in result.stdout

    assert len(result.payloads) == payloads
    [forget] = forgets(result)
    assert len(harness.body(forget)) == 19
    assert header(forget, "Content-Type") == ["application/json"]
    if payloads:
        [post] = [r for r in result.requests_to(REGISTRATION, "POST") if r is not forget]
        assert post["seq"] < forget["seq"]
    assert "claiming-token" not in result.state

    assert [{k: call[k] for k in ("path", "argv", "fds")} for call in result.reboot_calls] == [SYSTEMCTL_REBOOT]
    assert result.reboot_calls[0]["time"] - forget["time"] >= 4.5, "the countdown takes five seconds"
    if log == RESET:
        # The key reader gave the console back when it saw the key, before the reboot.
        assert_console_restored(result)
        assert result.console_attrs["at reboot"] == result.console_attrs["before"]


def kinds_in_state(state: dict, names: list[str], into: dict):
    """An action that records what each name in the state directory is (S_IFMT, without following
    links), or None where nothing is."""

    def action(ctl):
        for name in names:
            try:
                into[name] = stat.S_IFMT(os.lstat(state["dir"] / name).st_mode)
            except FileNotFoundError:
                into[name] = None

    return action


DATA_FILE = b"a data file that the token path names by mistake\n" * 100  # over a token file's 4 KiB


def make_data_file(directory):
    (directory / "claiming-token").write_bytes(DATA_FILE)


def make_link_to_token(directory):
    (directory / "tokens").mkdir()
    (directory / "tokens" / "claiming-token").write_bytes(STORED.encode() + b"\n")
    os.symlink("tokens/claiming-token", directory / "claiming-token")


NULL_PATH = harness.STATE_PATH + "/null"
NOT_REGULAR = f"{NULL_PATH} is a character device, not a regular file"
TOO_LARGE = f"{TOKEN_PATH} is a regular file of {len(DATA_FILE)} bytes, too large for a token file (at most 4096)"
ALT_R_WHILE_POLLING = ("claim-pending", {}, [(polling, type_keys(ALT_R))], RESET)
EXPIRED = ("claim-expired", CLAIM_AT_ONCE, [], [])


# Cleanup removes only a token file: a device or a file too large to be a token stays, with a
# warning, and the reboot goes on; through a link, the file it leads to goes and the link stays.
@pytest.mark.parametrize("make, flags, way, persist_error, remove_error, kinds", [
    (make_null, ["--token-file=" + NULL_PATH], ALT_R_WHILE_POLLING,
     f"{NULL_PATH}: {NOT_REGULAR}", f"{NULL_PATH}: {NOT_REGULAR}", {"null": stat.S_IFCHR}),
    (make_null, ["--token-file=" + NULL_PATH], EXPIRED,
     f"{NULL_PATH}: {NOT_REGULAR}", f"{NULL_PATH}: {NOT_REGULAR}", {"null": stat.S_IFCHR}),
    (make_data_file, [], ALT_R_WHILE_POLLING,
     f"{TOKEN_PATH}: {TOO_LARGE}", f"{TOKEN_PATH}: {TOO_LARGE}", {"claiming-token": stat.S_IFREG}),
    (make_data_file, ["--reset-token"], EXPIRED,
     f"{TOKEN_PATH}: {TOO_LARGE}", f"{TOKEN_PATH}: {TOO_LARGE}", {"claiming-token": stat.S_IFREG}),
    (make_link_to_token, [], ALT_R_WHILE_POLLING,
     None, None, {"claiming-token": stat.S_IFLNK, "tokens/claiming-token": None}),
], ids=["device-alt-r", "device-expired", "data-file-alt-r", "data-file-reset-token-expired", "link-alt-r"])
def test_cleanup_removes_only_a_token_file(namespaces, provisioning_bin, make, flags, way, persist_error,
                                           remove_error, kinds):
    scenario, sim_set, trigger, log = way
    state: dict = {}
    seen: dict = {}
    result = harness.run(provisioning_bin, ["claiming-token", *FAST, *flags], scenario=scenario, sim_set=sim_set,
                         state_setup=remember_dir(state, make),
                         steps=[*trigger, (on_reboot(), kinds_in_state(state, list(kinds), seen)),
                                (after(1.5), kill_program())],
                         timeout=90)

    assert result.returncode == -signal.SIGKILL, "still in the wait after the accepted reboot command"
    token = shown_token(result)
    if make is make_link_to_token:
        assert token == STORED
    else:
        assert TOKEN.fullmatch(token), "the banner shows a new token, kept in memory"
    warnings = [line for line in result.stderr.splitlines() if line.startswith("warning: ")]
    assert warnings == ([f"warning: token: failed to persist to {persist_error}"] if persist_error else [])
    removal = [f"warning: could not remove token file {remove_error}"] if remove_error else []
    assert log_lines(result) == [*log, CLEANUP, *removal], result.stderr
    assert result.stdout.endswith(COUNTDOWN)
    assert [{k: call[k] for k in ("path", "argv", "fds")} for call in result.reboot_calls] == [SYSTEMCTL_REBOOT]
    assert seen == kinds
    if make is make_data_file:
        assert result.state == {"claiming-token": DATA_FILE}, "the data file is never written"


@pytest.mark.parametrize("reboot, calls, status", [
    ({"/usr/bin/systemctl": None, "/bin/systemctl": None}, [("/sbin/reboot", [])], -signal.SIGKILL),
    (ALL_REBOOTS_FAIL, [("/usr/bin/systemctl", ["reboot"]), ("/bin/systemctl", ["reboot"]), ("/sbin/reboot", [])], 1),
], ids=["no-systemctl", "all-fail"])
def test_reboot_commands(namespaces, provisioning_bin, reboot, calls, status):
    steps = [(on_stdout("Token expired"), capture_console_attrs("raw"))]
    if status != 1:
        steps += [(on_reboot(len(calls)), capture_console_attrs("at reboot")), (after(1.5), kill_program())]
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario="claim-expired", sim_set=CLAIM_AT_ONCE,
                         reboot=reboot, steps=steps, timeout=90)

    assert result.returncode == status, result.stderr
    assert [(call["path"], call["argv"]) for call in result.reboot_calls] == calls
    assert result.stdout.endswith(COUNTDOWN)
    if status == 1:
        assert log_lines(result) == [CLEANUP, "error: reboot command failed: exit status 1"], result.stderr
        assert_console_restored(result)
    else:
        assert log_lines(result) == [CLEANUP], result.stderr


# A signal during the cleanup lets it finish as it would without one: the payload is withdrawn
# (a forget request that snapd holds for 3 s is waited for), the token goes, the reboot command
# runs, and the wait for the reboot then ends at once with status 0; reboot commands that all fail
# still end with their error and status 1. A second signal ends the program at once with status 1,
# the console restored, though it comes 2 s after the first, past the limit a stuck flow has.
FORGET_HANGS = {"overrides": {f"POST {REGISTRATION}": {"hang": 3}}}
IN_FORGET = on_request(REGISTRATION, "POST")
IN_COUNTDOWN = on_stdout("Rebooting in 5")
FORGET_FAILED = "warning: could not ask Snapd to forget the partial payload: "
ALT_R_POLLING = [(polling, type_keys(ALT_R))]


@pytest.mark.parametrize("scenario, sim_set, reboot, trigger, signals, status, log, calls, stdout_end", [
    ("claim-expired", {**CLAIM_AT_ONCE, **FORGET_HANGS}, {}, [], [(IN_FORGET, signal.SIGTERM)],
     0, [CLEANUP, FORGET_FAILED], [SYSTEMCTL_REBOOT], COUNTDOWN),
    ("claim-expired", CLAIM_AT_ONCE, {}, [], [(IN_COUNTDOWN, signal.SIGTERM)],
     0, [CLEANUP], [SYSTEMCTL_REBOOT], COUNTDOWN),
    ("claim-pending", FORGET_HANGS, {}, ALT_R_POLLING, [(IN_FORGET, signal.SIGINT)],
     0, [*RESET, CLEANUP, FORGET_FAILED], [SYSTEMCTL_REBOOT], COUNTDOWN),
    ("claim-expired", CLAIM_AT_ONCE, ALL_REBOOTS_FAIL, [], [(IN_COUNTDOWN, signal.SIGHUP)],
     1, [CLEANUP, "error: reboot command failed: exit status 1"], None, COUNTDOWN),
    ("claim-expired", CLAIM_AT_ONCE, {}, [],
     [(IN_COUNTDOWN, signal.SIGTERM), (on_stdout("Rebooting in 3"), signal.SIGINT)],
     1, [CLEANUP], [], "  Rebooting in 3...\n"),
], ids=["expired-term-in-forget", "expired-term-in-countdown", "alt-r-int-in-forget", "all-reboots-fail-hup",
        "second-signal"])
def test_signal_during_cleanup(namespaces, provisioning_bin, scenario, sim_set, reboot, trigger, signals, status,
                               log, calls, stdout_end):
    steps = [*trigger, *[(when, send_signal(signum)) for when, signum in signals]]
    # Within the time the cleanup takes: the wait after the accepted reboot command is not made.
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario=scenario, sim_set=sim_set,
                         reboot=reboot, steps=steps, timeout=30)

    assert len(result.signalled_at) == len(signals), result.fired
    assert result.returncode == status, result.stderr
    lines = log_lines(result)
    assert [line[:len(FORGET_FAILED)] if line.startswith(FORGET_FAILED) else line for line in lines] == log, \
        result.stderr
    assert len(forgets(result)) == 1
    assert "claiming-token" not in result.state
    made = [{k: call[k] for k in ("path", "argv", "fds")} for call in result.reboot_calls]
    assert made == calls if calls is not None else len(made) == 3
    assert result.stdout.endswith(stdout_end), result.stdout
    assert "DONE" not in result.stdout
    assert_console_restored(result, raw_label=None)


# -- signals and fatal errors -----------------------------------------------------------------

@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_signal_while_polling(namespaces, provisioning_bin, signum):
    # Plain "r", "R" and "R" with the eighth bit set are no reset key.
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario="claim-pending",
                         steps=[(polling, capture_console_attrs("raw")), (after(0.2), type_keys(b"r")),
                                (after(0.2), type_keys(b"R\xd2r")), (after(2.0), send_signal(signum))],
                         timeout=90)

    assert result.returncode == 0, result.stderr
    assert result.stderr.endswith("\nProvisioning interrupted: context canceled\n"), result.stderr
    assert log_lines(result) == [], "no reset, no cleanup"
    assert "DONE" not in result.stdout and "Provisioning complete" not in result.stdout
    assert unstamped(result.stdout).endswith(f"[T] {WAITING}\n")
    assert not forgets(result) and not result.reboot_calls
    assert result.state == {"claiming-token": shown_token(result).encode() + b"\n"}
    assert_console_restored(result)


@pytest.mark.parametrize("scenario, sim_set, steps, error", [
    ("no-store-endpoint", {}, [],
     "error: could not determine Appstore URL: snapd: not found (status 404)"),
    ("claim-after-polls", {**CLAIM_AT_ONCE, "payload_status": 400}, [],
     "error: submit registration data: snapd: cannot accept registration data: invalid device facts (status 400)"),
    ("claim-after-polls", {**CLAIM_AT_ONCE, "ttl_seconds": 3, **POST_HANGS},
     [(on_stdout("Token accepted"), capture_console_attrs("raw"))],
     re.compile(r"error: submit registration data: snapd: .*context deadline exceeded")),
], ids=["no-store-url", "payload-rejected", "deadline-while-submitting"])
def test_fatal_errors(namespaces, provisioning_bin, scenario, sim_set, steps, error):
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario=scenario, sim_set=sim_set,
                         steps=steps, timeout=90)

    assert result.returncode == 1
    last = result.stderr.splitlines()[-1]
    assert error.fullmatch(last) if isinstance(error, re.Pattern) else last == error, result.stderr
    assert "DONE" not in result.stdout
    assert not forgets(result) and not result.reboot_calls
    if scenario == "no-store-endpoint":
        assert "Enter this token" not in result.stdout and result.state == {}
        assert not [r for r in result.requests if r["server"] == "store"]
    assert_console_restored(result, "raw" if steps else None)


# -- Debian's snapd --------------------------------------------------------------------------

def test_against_real_snapd(real_snapd, provisioning_bin):
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], snapd="real", timeout=180)

    assert result.returncode == 1, result.sim_log
    assert result.stderr == "error: could not determine Appstore URL: snapd: not found (status 404)\n"
    assert "Enter this token" not in result.stdout and "claiming-token" not in result.state
    assert result.console_attrs["after"] == result.console_attrs["before"]
