"""The journal copy of a run on the real binary, against a journal socket the test serves on
/run/systemd/journal/socket: every line the program writes reaches it or is counted in a
warning entry, while the journal stops reading for a while and after it restarts; a fatal
line far too long for one datagram arrives cut, with a mark that says so."""

import re
from collections import Counter

import harness
from expect import FAST, NOT_SENT
from harness import on_stdout
from journal import JournalServer

MIB = 1 << 20
# A refusal whose message makes the JSON answer just under the 1 MiB the client reads.
MESSAGE_BYTES = MIB - 256
FATAL = "error: submit registration data: snapd: cannot accept registration data: invalid device facts"


def warnings(batch: str, count: int, at: float) -> list:
    return [[at, f"{batch}{i}"] for i in range(count)]


def test_journal_that_stops_reading_and_restarts_gets_every_line_or_a_count(namespaces, provisioning_bin,
                                                                            tmp_path):
    # Batches of snapd warnings, one line each: a few, many while the journal does not read
    # (more than its socket queues), a few, and a few after the restart; then seeding, the
    # payload, and its refusal quoting a 1 MiB message.
    knobs = {"seed_after": 4.0, "payload_message_bytes": MESSAGE_BYTES,
             "warnings": warnings("A", 5, 0.5) + warnings("B", 40, 1.5) + warnings("C", 5, 2.5)
             + warnings("D", 5, 3.5)}
    with JournalServer(tmp_path / "journal") as journal:
        result = harness.run(
            provisioning_bin, ["basic", *FAST], scenario="rejects-payload", sim_set=knobs,
            journal_dir=journal.directory, env={"JOURNAL_STREAM": None},
            steps=[(on_stdout(r"Snapd warning: A4$"), journal.pause_step()),
                   # The flow goes on while the journal takes nothing.
                   (on_stdout(r"Snapd warning: B39$"), journal.resume_step()),
                   # In a quiet moment, with every line so far read.
                   (journal.on_message(r"Snapd warning: C4$"), journal.restart_step())],
            timeout=90)
        entries = list(journal.entries)

    assert result.returncode == 1, result.stderr
    fatal = result.stderr.splitlines()[-1]
    assert fatal.startswith(FATAL) and len(fatal.encode()) > MESSAGE_BYTES, fatal[:200]
    assert len(result.fired) == 3, result.fired

    ours = [e for e in entries if e["SYSLOG_IDENTIFIER"] == "vesk-provisioning"]
    notices = [e for e in ours if NOT_SENT.fullmatch(e["MESSAGE"])]
    lines = [e for e in ours if e not in notices]
    written = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]

    # The fatal line arrives cut to one datagram, with how long it was.
    [cut] = [e for e in lines if e["MESSAGE"].startswith(FATAL)]
    mark = f"\u2026 [cut: {len(fatal.encode())} bytes in all]"
    assert cut["MESSAGE"].endswith(mark), cut["MESSAGE"][-200:]
    assert fatal.startswith(cut["MESSAGE"][:-len(mark)])
    assert 40_000 < len(cut["MESSAGE"].encode()) <= 48 * 1024
    assert cut["PRIORITY"] == "3"

    # Every line written reached the journal, or is counted in a warning entry that came before
    # the next line that reached it.
    arrived = [fatal if e is cut else e["MESSAGE"] for e in lines]
    dropped = sum(int(NOT_SENT.fullmatch(e["MESSAGE"])[1]) for e in notices)
    assert not Counter(arrived) - Counter(written), "only lines that were written"
    assert len(arrived) + dropped == len(written), (len(arrived), dropped, len(written))
    assert dropped > 0 and all(e["PRIORITY"] == "4" for e in notices), notices
    assert ours.index(notices[0]) < len(ours) - 1
    missing = Counter(written) - Counter(arrived)
    assert all(re.search(r"Snapd warning: B\d+$", line) for line in missing.elements()), missing

    # Lines after the restart reach the new socket.
    after = [e["MESSAGE"] for e in lines if e["_GENERATION"] == "1"]
    assert [m[11:] for m in after if "Snapd warning" in m] == [f"Snapd warning: D{i}" for i in range(5)], after
    assert after[-1] == cut["MESSAGE"]

    print(f"\nlines written {len(written)}, reached the journal {len(arrived)}, counted as not sent {dropped}; "
          f"before the restart {len(arrived) - len(after)}, after {len(after)}; "
          f"the {len(fatal.encode())}-byte line arrived as {len(cut['MESSAGE'].encode())} bytes")
