"""Nothing outside holds the program up: a console whose output is suspended (Ctrl-S, Scroll
Lock, a serial line's flow control) and a reboot command that never returns neither stop the
flow nor keep a signal from ending the program (a hung reboot command has its time limit, as
the cleanup that runs it is let finish), and the console gets its settings back; the journal
gets every line while the console takes none."""

import re
import signal
import termios
import time

import pytest

import pytest

import harness
from expect import CLAIM_AT_ONCE, FAST, HINT, NOT_SENT, REGISTRATION, WAITING, polling, token_banner, unstamped
from harness import (after, capture_console_attrs, kill_program, on_reboot, on_request, resume_console_output,
                     send_signal, suspend_console_output)
from journal import JournalServer

# Far more narration than a terminal buffers: a thousand snapd warnings, one line each.
MANY_WARNINGS = {"warnings": [[0.3, f"warning number {n} " + "." * 60] for n in range(1000)]}
TOKEN = re.compile(r"[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}")
NOTE = re.compile(r"^\[output stalled: (\d+) lines not shown\]$", re.M)
# The most a signal may take to end the program, whatever it waits on (with room for a loaded
# machine: the program gives up waiting 1.5 s after the signal).
SIGNAL_TO_EXIT = 2.5


def seconds_to_exit(result) -> float:
    return result.exited_at - result.signalled_at[0]


def test_console_suspended_from_start_to_end_still_registers(namespaces, provisioning_bin, tmp_path):
    with JournalServer(tmp_path / "journal") as journal:
        result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario="claim-after-polls",
                             sim_set={**CLAIM_AT_ONCE, **MANY_WARNINGS}, streams="console",
                             journal_dir=journal.directory, journal_queue=512, env={"JOURNAL_STREAM": None},
                             steps=[(after(0), suspend_console_output())], timeout=60)
        messages = [e["MESSAGE"] for e in journal.entries]

    # It went on to the end by itself: polled, submitted, saw the registration and ended.
    assert result.returncode == 0
    assert len(result.payloads) == 1
    # The journal had every line meanwhile (all but the token, which is for the console alone).
    # Only the journal itself may cost lines, counted and said: a loaded machine's reader can
    # leave its queue full for longer than the program waits for room.
    warnings = sum("warning number" in m for m in messages)
    not_sent = sum(int(NOT_SENT.fullmatch(m)[1]) for m in messages if NOT_SENT.fullmatch(m))
    assert warnings <= 1000 and warnings + not_sent >= 1000, (warnings, not_sent)
    assert [m for m in messages if m.startswith("DONE flow=claiming-token")], messages[-5:]
    assert not [m for m in messages if TOKEN.search(m)]


def test_console_that_drains_again_says_what_it_did_not_show(namespaces, provisioning_bin):
    result = harness.run(provisioning_bin, ["basic", *FAST], scenario="registers",
                         sim_set={**MANY_WARNINGS, "register_after": 6.0}, streams="console",
                         steps=[(after(0), suspend_console_output()),
                                (on_request(REGISTRATION, "POST"), capture_console_attrs("at post")),
                                (after(4.0), resume_console_output())], timeout=60)

    assert result.returncode == 0
    text = result.console_text
    [note] = NOTE.findall(text)
    shown = len(re.findall(r"warning number \d+", text))
    assert shown + int(note) >= 1000, "every warning was either shown or counted"
    assert "Provisioning complete" in text[text.index("[output stalled"):], "later lines came after the note"
    assert re.search(r"^DONE flow=basic .*result=registered", text, re.M)


# What the person must see is there once the console drains, whatever was left out before: the
# token banner with its hint and the latest state, after the last note.
@pytest.mark.parametrize("scenario, resume_when, end, state", [
    ("claim-pending", polling, send_signal(signal.SIGTERM), "[T] " + WAITING + "\n"),
    ("claim-expired", on_reboot(1), kill_program(), "  Rebooting in 1...\n"),
], ids=["waiting", "countdown"])
def test_console_that_drains_again_shows_the_token_and_the_latest_state(namespaces, provisioning_bin, scenario,
                                                                          resume_when, end, state):
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario=scenario,
                         sim_set={**CLAIM_AT_ONCE, **MANY_WARNINGS}, streams="console",
                         steps=[(after(0), suspend_console_output()), (resume_when, resume_console_output()),
                                (after(2.0), end)], timeout=60)

    text = unstamped(result.console_text)
    notes = NOTE.findall(text)
    assert notes, "the console was given more than it could take"
    shown_token = TOKEN.search(text)
    assert shown_token, "the token never reached the console"
    token = shown_token.group(0)
    after_note = text[text.rindex("[output stalled"):]
    assert token_banner(token) + HINT in after_note, after_note[:2000]
    assert state in after_note[after_note.index(HINT):], after_note[:2000]
    shown = len(re.findall(r"warning number \d+", text))
    assert shown + sum(map(int, notes)) >= 1000, "narration was still left out, and counted"


def test_final_banner_and_done_wait_for_a_console_that_resumes_at_the_end(namespaces, provisioning_bin, tmp_path):
    resumed: list[float] = []

    def resume(ctl):
        ctl.flow(termios.TCOON)
        resumed.append(time.time())

    with JournalServer(tmp_path / "journal") as journal:
        done_sent = harness._Step("DONE in the journal", lambda live, since: any(
            e["MESSAGE"].startswith("DONE ") for e in list(journal.entries)))
        result = harness.run(provisioning_bin, ["basic", *FAST], scenario="registers", sim_set=MANY_WARNINGS,
                             streams="console", journal_dir=journal.directory, env={"JOURNAL_STREAM": None},
                             steps=[(after(0), suspend_console_output()),
                                    (done_sent, harness._Step("wait", lambda ctl: None)),
                                    (after(1.0), harness._Step("resume console output", resume))], timeout=60)

    assert result.returncode == 0
    text = result.console_text
    end = text[text.rindex("[output stalled"):]
    assert re.search(r"Provisioning complete(.|\n)*^DONE flow=basic .*result=registered", end, re.M), end
    assert resumed and result.exited_at - resumed[0] < SIGNAL_TO_EXIT, "it ended once the lines were out"


def test_signal_ends_the_program_while_the_console_is_suspended(namespaces, provisioning_bin):
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario="claim-pending",
                         sim_set=MANY_WARNINGS, streams="console",
                         steps=[(after(0), suspend_console_output()), (polling, capture_console_attrs("raw")),
                                (after(1.0), send_signal(signal.SIGTERM))], timeout=60)

    assert result.returncode == 0, "the poll's end by a signal is an interrupted flow"
    assert seconds_to_exit(result) < SIGNAL_TO_EXIT
    assert result.console_attrs["after"] == result.console_attrs["before"]


def test_reboot_command_that_never_returns_is_given_up_for_the_next(namespaces, provisioning_bin):
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario="claim-expired",
                         sim_set=CLAIM_AT_ONCE, reboot={"/usr/bin/systemctl": "hang"},
                         steps=[(on_reboot(2), capture_console_attrs("at reboot")), (after(1.0), kill_program())], timeout=60)

    hung, next_ = result.reboot_calls
    assert (hung["path"], next_["path"]) == ("/usr/bin/systemctl", "/bin/systemctl")
    assert next_["time"] - hung["time"] >= 9.5, "each command has ten seconds"
    assert result.returncode == -signal.SIGKILL, "still in the wait after the accepted reboot command"


# A reboot command that hangs has its ten seconds though a signal came: the cleanup goes on to
# the next one, and the wait after it is accepted ends at once. A second signal ends the program
# at once with status 1.
@pytest.mark.parametrize("signals, status, called", [
    ([signal.SIGTERM], 0, ["/usr/bin/systemctl", "/bin/systemctl"]),
    ([signal.SIGTERM, signal.SIGINT], 1, ["/usr/bin/systemctl"]),
], ids=["one-signal", "second-signal"])
def test_signal_while_a_reboot_command_hangs(namespaces, provisioning_bin, signals, status, called):
    result = harness.run(provisioning_bin, ["claiming-token", *FAST], scenario="claim-expired",
                         sim_set=CLAIM_AT_ONCE, reboot={"/usr/bin/systemctl": "hang"},
                         steps=[(on_reboot(1), capture_console_attrs("at reboot")),
                                *[(after(0.5), send_signal(signum)) for signum in signals]], timeout=60)

    assert result.returncode == status
    assert [call["path"] for call in result.reboot_calls] == called
    if status == 0:
        hung, next_ = result.reboot_calls
        assert next_["time"] - hung["time"] >= 9.5, "the hung command had its ten seconds"
    else:
        assert result.exited_at - result.signalled_at[-1] < SIGNAL_TO_EXIT
    assert result.console_attrs["after"] == result.console_attrs["before"]
