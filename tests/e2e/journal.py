"""A stand-in for journald's native socket, served by the test: a datagram socket at
DIR/socket (bind DIR on /run/systemd/journal with the harness's `journal_dir`) that a thread
reads, keeping each entry's fields. It can stop reading (its queue then fills, as journald's
does when it is busy), read again, and restart: close and remove the socket, then bind a new
one at the same path, as journald does when it is restarted.

    with JournalServer(tmp_path) as journal:
        result = harness.run(..., journal_dir=journal.directory, env={"JOURNAL_STREAM": None},
                             steps=[(on_stdout("..."), journal.pause_step()), ...])
        journal.entries  # [{"MESSAGE": "...", "PRIORITY": "6", ...}], in arrival order
"""

import os
import re
import select
import socket
import struct
import threading
from pathlib import Path

import harness


def parse_entry(data: bytes) -> dict[str, str]:
    """The fields of one native-protocol datagram: NAME=value lines, or a NAME line followed by
    the value's length (64-bit little endian), the value and a line end."""
    fields, at = {}, 0
    while at < len(data):
        end = data.index(b"\n", at)
        line = data[at:end]
        if b"=" in line:
            name, _, value = line.partition(b"=")
            at = end + 1
        else:
            name, (size,) = line, struct.unpack("<Q", data[end + 1:end + 9])
            value = data[end + 9:end + 9 + size]
            if data[end + 9 + size:end + 10 + size] != b"\n":
                raise ValueError(f"binary field {name!r} does not end with a line end")
            at = end + 10 + size
        fields[name.decode()] = value.decode("utf-8", "replace")
    return fields


class JournalServer:
    """The journal's socket in `directory` (made if missing), read by a thread of its own.
    Each entry gets a "_GENERATION" field: 0 for the first socket, 1 after the first restart..."""

    def __init__(self, directory: Path):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.path = self.directory / "socket"
        # Bound and removed through the directory's descriptor: a test's directory may be
        # deeper than a socket address can name.
        self._dir_fd = os.open(self.directory, os.O_PATH | os.O_DIRECTORY)
        self._short_path = f"/proc/self/fd/{self._dir_fd}/socket"
        self.entries: list[dict[str, str]] = []
        self.generation = 0
        self._cond = threading.Condition()
        self._reading = True
        self._restart_asked = False
        self._closing = False
        self._sock = self._bind()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def __enter__(self) -> "JournalServer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _bind(self) -> socket.socket:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(self._short_path)
        os.chmod(self.path, 0o666)
        return sock

    def _serve(self) -> None:
        while True:
            with self._cond:
                if self._closing:
                    return
                if self._restart_asked:
                    self._restart()
                    self._restart_asked = False
                    self._cond.notify_all()
                reading = self._reading
            if not reading:
                with self._cond:
                    self._cond.wait(0.05)
                continue
            if select.select([self._sock], [], [], 0.05)[0]:
                self._receive()

    def _receive(self) -> None:
        try:
            data = self._sock.recv(1 << 20, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return
        entry = parse_entry(data)
        entry["_GENERATION"] = str(self.generation)
        with self._cond:
            self.entries.append(entry)
            self._cond.notify_all()

    def _restart(self) -> None:
        """journald ending (what it had not read is lost) and a new one binding the path."""
        self._sock.close()
        os.unlink(self._short_path)
        self.generation += 1
        self._sock = self._bind()

    def pause(self) -> None:
        """Stops reading: what the program sends stays in the socket's queue, then finds it full."""
        with self._cond:
            self._reading = False
            self._cond.notify_all()

    def resume(self) -> None:
        with self._cond:
            self._reading = True
            self._cond.notify_all()

    def restart(self) -> None:
        """Restarts the journal: returns once the new socket is bound."""
        with self._cond:
            self._restart_asked = True
            self._cond.notify_all()
            while self._restart_asked:
                self._cond.wait(0.05)

    def messages(self, identifier: str = "vesk-provisioning") -> list[str]:
        with self._cond:
            return [e["MESSAGE"] for e in self.entries if e.get("SYSLOG_IDENTIFIER") == identifier]

    def close(self) -> None:
        with self._cond:
            self._closing = True
            self._cond.notify_all()
        self._thread.join(5)
        self._sock.close()
        try:
            os.unlink(self._short_path)
        except FileNotFoundError:
            pass
        os.close(self._dir_fd)

    # Steps for harness.run
    def pause_step(self):
        return harness._Step("journal stops reading", lambda ctl: self.pause())

    def resume_step(self):
        return harness._Step("journal reads again", lambda ctl: self.resume())

    def restart_step(self):
        return harness._Step("journal restarts", lambda ctl: self.restart())

    def on_message(self, pattern: str):
        """A step condition: an entry whose message matches `pattern` (re.search) has arrived."""
        return harness._Step(f"journal ~ {pattern!r}",
                             lambda live, since: any(re.search(pattern, m) for m in self.messages()))
