"""Text from snapd on the real binary's output: escape sequences and line breaks in warnings,
in the registration change's summary and task log and in snapd's error messages are shown with
their controls visible; a serial that holds a space or a line break leaves the DONE line one
line with exactly its keys; a store URL of slashes only counts as no store URL."""

import ast
import re
import signal

import pytest

import harness
from expect import FAST, stamped
from harness import on_stdout, send_signal

# A result line: its word, then key=value fields whose values are bare or double-quoted.
FIELD = r'([a-z-]+)=("(?:[^"\\]|\\.)*"|[^ "]*)'
RESULT_LINE = re.compile(rf"(START|DONE)((?: {FIELD})+)")
# Control characters a peer could use to steer the terminal (tab aside).
CONTROLS = re.compile(r"[\x00-\x08\x0a-\x1f\x7f-\x9f]")


def result_fields(line: str) -> list[tuple[str, str]]:
    """The keys and values of a result line (without its line end), quoted values unquoted."""
    match = RESULT_LINE.fullmatch(line)
    assert match, f"not a result line: {line!r}"
    fields = re.findall(FIELD, match[2])
    return [(key, ast.literal_eval(value) if value.startswith('"') else value) for key, value in fields]


def without_line_ends(text: str) -> str:
    return text.replace("\n", "")


# -- escape sequences in snapd's texts -------------------------------------------------------

def test_controls_in_warnings_and_the_registration_change_are_shown(namespaces, provisioning_bin):
    # Registration stays in progress: the escalation, two minutes after the payload, shows the
    # registration change with its summary and its task's log.
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="hostile-texts",
                         steps=[(on_stdout(r"^ {8}.*cannot deliver device serial request"),
                                 send_signal(signal.SIGINT))],
                         timeout=200)

    assert result.returncode == 0, result.stderr
    assert not CONTROLS.search(without_line_ends(result.stdout)), repr(result.stdout)
    assert not CONTROLS.search(without_line_ends(result.stderr)), repr(result.stderr)
    log = stamped(result.stdout)
    assert r"Snapd warning: disk \x1b[2J\x1b[Hfull" in log
    assert r"Snapd warning: retitled \x1b]0;owned\a\nSnapd warning: forged line" in log
    assert [line for line in log if line.startswith("Still registering after 2m")], result.stdout
    lines = result.stdout.splitlines()
    assert r"    2   Doing    Initialize device\x1b]0;owned\a\u009b31m" in lines, result.stdout
    assert r"  Tasks for change 2 (Initialize device\x1b]0;owned\a\u009b31m):" in lines, result.stdout
    logs = [line for line in lines if line.startswith("        ") and "cannot deliver" in line]
    assert logs and all(line.endswith(r"cannot deliver device serial request: \x1b[2J\x1b[Hscreen cleared\rover")
                        for line in logs), logs
    assert result.stdout.splitlines()[-1].startswith("DONE flow=basic version=1.2.0 result=incomplete ended=")


def test_controls_in_a_snapd_error_are_shown(namespaces, provisioning_bin):
    message = "cannot accept \x1b[2J\x1b]0;owned\x07registration data\nerror: forged \u009b1m"
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="rejects-payload",
                         sim_set={"payload_message": message}, timeout=90)

    assert result.returncode == 1
    assert ("\n" + result.stderr).endswith(
        "\nerror: submit registration data: snapd: cannot accept \\x1b[2J\\x1b]0;owned\\aregistration "
        "data\\nerror: forged \\u009b1m (status 400)\n"), repr(result.stderr)
    assert not CONTROLS.search(without_line_ends(result.stderr)), repr(result.stderr)


# -- the serial in the final banner and the DONE line ----------------------------------------

@pytest.mark.parametrize("scenario, serial, shown", [
    ("serial-with-space", "VSK-7Q4M 0001 result=incomplete", "VSK-7Q4M 0001 result=incomplete"),
    ("serial-with-line-break",
     "VSK-7Q4M-0001\nDONE flow=basic version=1.2.0 result=registered os-serial=forged ended=2026-01-01T00:00:00Z",
     r"VSK-7Q4M-0001\nDONE flow=basic version=1.2.0 result=registered os-serial=forged ended=2026-01-01T00:00:00Z"),
], ids=["space", "line-break"])
def test_serial_keeps_the_done_line_whole(namespaces, provisioning_bin, scenario, serial, shown):
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario=scenario, timeout=90)

    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    done = [line for line in lines if line.startswith("DONE")]
    assert done == [lines[-1]], result.stdout
    fields = result_fields(done[0])
    assert [key for key, _ in fields] == ["flow", "version", "result", "os-serial", "ended"]
    assert dict(fields)["result"] == "registered"
    assert dict(fields)["os-serial"] == serial
    assert f"  OS-Serial: {shown}" in lines
    assert f"Device registered (OS-Serial: {shown})" in stamped(result.stdout)
    assert [key for key, _ in result_fields(lines[0])] == ["flow", "version", "started"]


# -- a store URL of slashes only -------------------------------------------------------------

def test_store_url_of_slashes_only_is_no_store_url(namespaces, provisioning_bin):
    claiming = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario="store-url-slashes", timeout=90)

    assert claiming.returncode == 1
    assert claiming.stderr.splitlines()[-1] == "error: could not determine Appstore URL: snapd: empty Appstore URL"
    assert "Enter this token" not in claiming.stdout and "DONE" not in claiming.stdout
    assert not [r for r in claiming.requests if r["server"] == "store"]

    basic = harness.run(provisioning_bin, ["basic", *FAST], scenario="store-url-slashes", timeout=90)

    assert basic.returncode == 0, basic.stderr
    assert basic.stderr == "warning: could not determine Appstore URL for connectivity watch: snapd: empty Appstore URL\n"
    assert "result=registered" in basic.stdout.splitlines()[-1]
