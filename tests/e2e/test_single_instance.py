"""One flow at a time on the real binary: a second instance started while a flow runs ends at
once with an error and leaves the first's console alone; the lock a killed instance leaves
behind does not hold the next run up, and a lock that cannot be taken only warns; a registered
device's boot never makes the lock."""

import re
import signal

import pytest

import harness
from expect import FAST, polling
from harness import after, capture_console_attrs, run_another, runner_prefix, send_signal
from journal import JournalServer
from test_claiming_token_flow import assert_console_restored

LOCK = "/run/vesk-provisioning/lock"
START_BANNER = "|          Vesk  Provisioning          |"


def test_second_instance_ends_at_once(namespaces, provisioning_bin, tmp_path):
    """The first holds the console raw for its reset key when the second starts; had the second
    saved that raw mode as the console's own and ended last, the console would stay raw."""
    args = ["claiming-token", *FAST]
    with JournalServer(tmp_path / "journal") as journal:
        result = harness.run(provisioning_bin, args, scenario="claim-pending", journal_dir=journal.directory,
                             env={"JOURNAL_STREAM": None},
                             steps=[(polling, capture_console_attrs("raw")),
                                    (after(0), run_another(args)),
                                    (after(0), capture_console_attrs("raw, after the other")),
                                    (after(0), send_signal(signal.SIGINT))],
                             timeout=60)

    [other] = result.others
    refusal = f"error: another vesk-provisioning is running (pid {result.pid})"
    assert (other.returncode, other.stdout, other.stderr) == (1, "", refusal + "\n")
    assert other.duration < 5, "it does not wait for the lock"
    assert [e["MESSAGE"] for e in journal.entries if "another" in e["MESSAGE"]] == [refusal]

    assert result.returncode == 0, result.stderr
    assert result.console_attrs["raw, after the other"] == result.console_attrs["raw"]
    assert_console_restored(result)
    assert result.console_text.count(START_BANNER) == 1, result.console_text
    assert len(re.findall(r"^START ", result.stdout, re.M)) == 1, result.stdout
    assert "another" not in result.stderr


# Put before the program (and any emulator): a shell that first runs the same command in the
# background, kills it with SIGKILL once it holds the lock (the lock file names it) and then runs
# it for real; one that puts a file where the lock's directory goes; or one that runs it and then
# looks whether the lock was made.
AFTER_A_KILLED_ONE = f"""
"$@" >/dev/null 2>&1 & first=$!
i=0; until [ "$(cat {LOCK} 2>/dev/null)" = "$first" ] || [ $i -ge 200 ]; do sleep 0.02; i=$((i+1)); done
{{ kill -KILL $first; wait $first; }} 2>/dev/null
[ "$(cat {LOCK})" = "$first" ] || echo "unexpected: no lock file of the killed one was left" >&2
exec "$@"
"""
THEN_LOOK_FOR_THE_LOCK = """
"$@"; status=$?
[ -e /run/vesk-provisioning ] && echo "unexpected: /run/vesk-provisioning was made" >&2
exit $status
"""
NOT_A_DIRECTORY = """
echo > /run/vesk-provisioning
exec "$@"
"""
DONE = re.compile(r"START flow=basic .*\nDONE flow=basic version=1\.2\.0 result=registered .*\n", re.S)


@pytest.mark.parametrize("scenario, script, registers, warning", [
    ("registers", AFTER_A_KILLED_ONE, True, None),
    ("registers", NOT_A_DIRECTORY, True, "warning: going on without the lock that keeps a second instance out: "
                                         "open /run/vesk-provisioning: Not a directory\n"),
    ("registered", THEN_LOOK_FOR_THE_LOCK, False, None),
], ids=["after-a-killed-instance", "lock-cannot-be-taken", "registered"])
def test_lock_left_behind_or_never_made(namespaces, provisioning_bin, scenario, script, registers, warning):
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario=scenario,
                         runner=["/bin/sh", "-c", script, "sh", *runner_prefix()], timeout=90)

    assert result.returncode == 0, result.stderr
    assert "unexpected:" not in result.stderr and "error" not in result.stderr, result.stderr
    assert [line for line in result.stderr.splitlines(keepends=True) if "lock" in line] == (
        [warning] if warning else [])
    if registers:
        assert DONE.fullmatch(result.stdout), result.stdout
    else:
        assert (result.stdout, result.stderr, result.console) == ("", "", b"")
