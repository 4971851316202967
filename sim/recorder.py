"""The request log: one JSON object per line for every request either server received.

Each line is written and flushed as soon as the answer is decided (before it is sent), so a
test can follow the log while the program under test is still running. Bodies are kept byte
for byte in base64; a text copy is added when they are valid UTF-8.
"""

import base64
import json
import threading
import time


class Recorder:
    """Appends request records to a file; safe for the servers' many threads."""

    def __init__(self, path: str | None):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._seq = 0
        self._start = time.monotonic()

    def record(self, server: str, **fields) -> None:
        """Writes one record: the server's name, a sequence number, the times and the fields."""
        body = fields.pop("body", b"")
        with self._lock:
            self._seq += 1
            entry = {
                "seq": self._seq,
                "server": server,
                "time": time.time(),
                "elapsed": round(time.monotonic() - self._start, 6),
                **fields,
                "body_b64": base64.b64encode(body).decode("ascii"),
            }
            try:
                entry["body"] = body.decode("utf-8")
            except UnicodeDecodeError:
                entry["body"] = None
            if self._file is not None:
                self._file.write(json.dumps(entry, separators=(",", ":")) + "\n")
                self._file.flush()

    def close(self) -> None:
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None
