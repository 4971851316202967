"""Servers that only a misled client reaches: a name server that swallows every query (a DNS
lookup that never ends), and an anonymous FTP server whose one file reads like a good answer,
for redirects that point away from HTTP. Each records the connections it sees."""

import socket
import socketserver
import threading


class DnsBlackhole:
    """Reads UDP queries on (host, 53) and never answers them."""

    def __init__(self, recorder, log, host: str = "127.0.0.1", port: int = 53):
        self.recorder = recorder
        self.log = log
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.thread = threading.Thread(target=self._swallow, name="dns-blackhole", daemon=True)

    def start(self) -> None:
        self.thread.start()

    def _swallow(self) -> None:
        while True:
            try:
                data, _ = self.sock.recvfrom(4096)
            except OSError:
                return
            self.recorder.record("dns", method="QUERY", path=None, target=None, bytes=len(data))

    def stop(self) -> None:
        self.sock.close()


class _FtpHandler(socketserver.StreamRequestHandler):
    """Just enough FTP for a client to log in anonymously and fetch a file in passive mode."""

    def reply(self, line: str) -> None:
        self.wfile.write(line.encode() + b"\r\n")

    def handle(self):
        server = self.server
        server.recorder.record("ftp", method="CONNECT", path=None, target=None)
        server.log("ftp: a client connected")
        self.reply("220 files")
        data_listener = None
        while True:
            line = self.rfile.readline(4096)
            if not line:
                return
            command, _, arg = line.decode("latin-1").strip().partition(" ")
            command = command.upper()
            server.recorder.record("ftp", method=command, path=arg, target=arg)
            if command == "USER":
                self.reply("331 password please")
            elif command == "PASS":
                self.reply("230 logged in")
            elif command == "PWD":
                self.reply('257 "/"')
            elif command in ("TYPE", "CWD", "MODE", "STRU"):
                self.reply("200 ok")
            elif command == "SIZE":
                self.reply(f"213 {len(server.content)}")
            elif command in ("EPSV", "PASV"):
                data_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                data_listener.bind(("127.0.0.1", 0))
                data_listener.listen(1)
                port = data_listener.getsockname()[1]
                if command == "EPSV":
                    self.reply(f"229 Entering Extended Passive Mode (|||{port}|)")
                else:
                    self.reply(f"227 Entering Passive Mode (127,0,0,1,{port >> 8},{port & 255})")
            elif command == "RETR" and data_listener is not None:
                self.reply("150 sending")
                conn, _ = data_listener.accept()
                conn.sendall(server.content)
                conn.close()
                data_listener.close()
                data_listener = None
                self.reply("226 done")
            elif command == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("502 not implemented")


class FtpBait(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """Serves `content` as every file, to anyone, on a free loopback port."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, content: bytes, recorder, log):
        super().__init__(("127.0.0.1", 0), _FtpHandler)
        self.content = content
        self.recorder = recorder
        self.log = log
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05},
                                       name="ftp-bait", daemon=True)

    def start(self) -> None:
        self.thread.start()

    def stop(self) -> None:
        self.shutdown()
        self.server_close()
