"""Signals in every phase of both flows, on the real binary: the interrupt, terminate and
hang-up signals end each phase as the flows say, a broken-pipe signal changes nothing, a crash
while the reset key holds the console raw gives the console back and ends the program by that
same signal, and in every case the console's terminal attributes are as they were before."""

import re
import signal
import termios

import pytest

import harness
from expect import CLAIM_AT_ONCE, FAST, NEVER_SEEDS, POST_HANGS, REGISTRATION, observing_after_submission, polling
from harness import after, capture_console_attrs, on_request, on_stdout, send_signal

NOT_READY = re.compile(r"error: snapd did not become ready: context canceled")
NOT_SUBMITTED = re.compile(r"error: submit registration data: snapd: .*context canceled.*")
INCOMPLETE_DONE = re.compile(r"DONE flow=basic version=1\.2\.0 result=incomplete ended=\S+")


def submitting(live, since) -> bool:
    return on_request(REGISTRATION, "POST")(live, since)


# Each phase: how to get there, whether the reset key holds the console raw by then, and how an
# interrupt, terminate or hang-up signal ends it: the exit status, the last line of standard
# error (None: the flow writes no line of its own) and the last line of standard output.
PHASES = {
    "basic-seeding": dict(args=["basic"], scenario="registers", sim_set=NEVER_SEEDS,
                          when=on_stdout("installing initial applications"), raw=False,
                          status=1, stderr=NOT_READY, stdout=None),
    "basic-submitting": dict(args=["basic"], scenario="registers", sim_set=POST_HANGS, when=submitting,
                             raw=False, status=1, stderr=NOT_SUBMITTED, stdout=None),
    "basic-observing": dict(args=["basic"], scenario="slow-register", sim_set={}, when=observing_after_submission,
                            raw=False, status=0, stderr=None, stdout=INCOMPLETE_DONE),
    "token-seeding": dict(args=["claiming-token"], scenario="claim-pending", sim_set=NEVER_SEEDS,
                          when=on_stdout("installing initial applications"), raw=False,
                          status=1, stderr=NOT_READY, stdout=None),
    "token-polling": dict(args=["claiming-token"], scenario="claim-pending", sim_set={}, when=polling, raw=True,
                          status=0, stderr=re.compile(r"Provisioning interrupted: context canceled"), stdout=None),
    "token-submitting": dict(args=["claiming-token"], scenario="claim-after-polls",
                             sim_set={**CLAIM_AT_ONCE, **POST_HANGS}, when=submitting, raw=True,
                             status=1, stderr=NOT_SUBMITTED, stdout=None),
    "token-registering": dict(args=["claiming-token"], scenario="claim-after-polls",
                              sim_set={**CLAIM_AT_ONCE, "register_after": None}, when=observing_after_submission,
                              raw=True, status=0, stderr=None, stdout=None),
}
ENDING = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def run_phase(provisioning_bin, phase: dict, signals: list):
    """Runs the flow to `phase`, then sends `signals` half a second apart."""
    steps = [(phase["when"], capture_console_attrs("at signal"))]
    for n, signum in enumerate(signals):
        steps.append((after(0.5 if n else 0), send_signal(signum)))
    return harness.run(provisioning_bin, [*phase["args"], *FAST], scenario=phase["scenario"],
                       sim_set=phase["sim_set"], steps=steps, timeout=90)


def assert_console_kept(result, raw: bool) -> None:
    before, at_signal = result.console_attrs["before"], result.console_attrs["at signal"]
    assert before[3] & termios.ICANON, "the test console starts in canonical mode"
    assert bool(at_signal[3] & termios.ICANON) != raw, "raw mode exactly where the reset key is watched"
    assert result.console_attrs["after"] == before


def stderr_lines(result) -> list[str]:
    """Standard error without the connectivity watch's lines, which race with the flow."""
    return [line for line in result.stderr.splitlines() if "Internet connection" not in line]


@pytest.mark.parametrize("signals", [[s] for s in ENDING] + [[signal.SIGPIPE, signal.SIGTERM]],
                         ids=[s.name for s in ENDING] + ["SIGPIPE-then-SIGTERM"])
@pytest.mark.parametrize("name", PHASES)
def test_signal_ends_phase(namespaces, provisioning_bin, name, signals):
    # A broken-pipe signal is ignored: the phase goes on until the terminate signal ends it.
    phase = PHASES[name]
    result = run_phase(provisioning_bin, phase, signals)

    assert result.returncode == phase["status"], result.stderr
    lines = stderr_lines(result)
    if phase["stderr"] is None:
        assert not [line for line in lines if "error" in line or "interrupted" in line], result.stderr
    else:
        assert lines and phase["stderr"].fullmatch(lines[-1]), result.stderr
    last = result.stdout.splitlines()[-1]
    if phase["stdout"] is not None:
        assert phase["stdout"].fullmatch(last), result.stdout
    else:
        assert "DONE" not in result.stdout and "Provisioning complete" not in result.stdout
    assert not result.reboot_calls
    assert_console_kept(result, phase["raw"])


CRASHES = [signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGQUIT]


@pytest.mark.parametrize("name, signum", [("token-polling", s) for s in CRASHES]
                         + [("token-submitting", signal.SIGSEGV), ("token-registering", signal.SIGABRT)],
                         ids=[f"token-polling-{s.name}" for s in CRASHES]
                         + ["token-submitting-SIGSEGV", "token-registering-SIGABRT"])
def test_crash_while_raw_gives_the_console_back(namespaces, provisioning_bin, name, signum):
    result = run_phase(provisioning_bin, PHASES[name], [signum])

    assert result.returncode == -signum, result.stderr
    assert "DONE" not in result.stdout and not result.reboot_calls
    assert_console_kept(result, raw=True)
