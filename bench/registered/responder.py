"""A minimal stand-in for snapd on a registered device: one thread, one select loop, the same
answer to every request (200 with the simulator's serial assertion), connections kept open
until the client closes them. It keeps the server's share of each request small and equal
for every client measured against it.

    responder.py SOCKET READY_FILE

The path READY_FILE is created once the socket listens; the responder runs until killed.
"""

import os
import select
import socket
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
from assertion import serial_assertion  # noqa: E402

BODY = serial_assertion("vesk", "vesk-gateway-one", "VSK-7Q4M-0001", "2026-01-31T08:15:00Z").encode()
ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/x.ubuntu.assertion\r\n"
          b"Content-Length: " + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)


def main() -> int:
    path, ready = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(64)
    Path(ready).touch()
    pending: dict[socket.socket, bytes] = {}
    while True:
        readable, _, _ = select.select([listener, *pending], [], [])
        for sock in readable:
            if sock is listener:
                conn, _ = listener.accept()
                pending[conn] = b""
                continue
            data = sock.recv(65536)
            if not data:
                del pending[sock]
                sock.close()
                continue
            data = pending[sock] + data
            while b"\r\n\r\n" in data:  # requests without bodies: GET only
                _, data = data.split(b"\r\n\r\n", 1)
                sock.sendall(ANSWER)
            pending[sock] = data


if __name__ == "__main__":
    sys.exit(main())
