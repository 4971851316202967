#!/usr/bin/python3
"""Simulated snapd (on a unix socket) and Vesk Appstore (on loopback TCP), from a scenario.

    /usr/bin/python3 sim/vesk_sim.py --socket /run/snapd.socket --scenario registers \
        --record requests.jsonl [--store-port 0] [--scale 0.5] [--set knob=value ...]
        [--systemd-socket]

Runs until SIGTERM or SIGINT. --list shows the scenarios; --knobs the knobs and defaults.
With --ready-fd N it writes one JSON line to that descriptor once both servers are bound:
{"socket": ..., "store_url": ..., "store_port": ...}. With --systemd-socket it serves the
socket that systemd passes and, once both servers are bound, says so to systemd (READY=1 on
$NOTIFY_SOCKET), as snapd does under its Type=notify unit.
"""

import argparse
import dataclasses
import json
import os
import signal
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import scenarios  # noqa: E402
from http_base import TCPHTTPServer, UnixHTTPServer  # noqa: E402
from recorder import Recorder  # noqa: E402
from snapd import SnapdApp  # noqa: E402
from store import PlainApp, StoreApp  # noqa: E402
from timeline import Clock  # noqa: E402
from traps import DnsBlackhole, FtpBait  # noqa: E402

# What the FTP bait serves: a claim that no redirect to FTP may deliver.
FTP_CLAIM = b'{"status":"claimed","ttl_seconds":900}'

# Demo pacing: the same stories, three times slower, as a person would watch them.
DEMO_SCALE = 3.0


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Simulated snapd and Vesk Appstore.")
    parser.add_argument("--socket", help="unix socket path for snapd")
    parser.add_argument("--systemd-socket", action="store_true",
                        help="serve snapd on the socket that systemd's socket activation passes")
    parser.add_argument("--scenario", default="registers", help="scenario name (see --list)")
    parser.add_argument("--record", help="append one JSON line per request to this file")
    parser.add_argument("--store-host", default="127.0.0.1")
    parser.add_argument("--store-port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--scale", type=float, help="multiply every scenario time (default 1)")
    parser.add_argument("--demo", action="store_true", help=f"demo pacing (scale {DEMO_SCALE})")
    parser.add_argument("--set", action="append", default=[], metavar="KNOB=VALUE",
                        help="override a scenario knob; VALUE is JSON or text")
    parser.add_argument("--ready-fd", type=int, help="descriptor that receives the ready line")
    parser.add_argument("--verbose", action="store_true", help="log every request on stderr")
    parser.add_argument("--list", action="store_true", help="list the scenarios and exit")
    parser.add_argument("--knobs", action="store_true", help="list the knobs and exit")
    args = parser.parse_args(argv)
    if not (args.list or args.knobs or args.socket):
        parser.error("--socket is required")
    return args


def activation_socket() -> int:
    """The first descriptor that systemd passed to this process (sd_listen_fds)."""
    if os.environ.get("LISTEN_PID") != str(os.getpid()) or int(os.environ.get("LISTEN_FDS", "0")) < 1:
        raise SystemExit("vesk_sim: --systemd-socket: no socket passed by systemd")
    return 3


def notify_ready() -> None:
    """Tells systemd that snapd is ready (sd_notify READY=1), when it runs us as a notify service."""
    address = os.environ.get("NOTIFY_SOCKET", "")
    if not address:
        return
    if address.startswith("@"):
        address = "\0" + address[1:]
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.sendto(b"READY=1", address)


def main(argv=None) -> int:
    args = parse_args(argv)
    if args.list:
        for name, (description, _) in scenarios.SCENARIOS.items():
            print(f"{name:24} {description}")
        return 0
    if args.knobs:
        for f in dataclasses.fields(scenarios.Scenario):
            if f.name not in ("name", "description"):
                default = f.default if f.default is not dataclasses.MISSING else f.default_factory()
                print(f"{f.name:26} {json.dumps(default)}")
        return 0

    scale = args.scale if args.scale is not None else (DEMO_SCALE if args.demo else 1.0)
    try:
        settings = dict(scenarios.parse_setting(s) for s in args.set)
        sc = scenarios.make(args.scenario, settings, scale)
    except ValueError as err:
        print(f"vesk_sim: {err}", file=sys.stderr)
        return 2

    clock = Clock()

    def log(message):
        sys.stderr.write(f"[{clock.now():8.3f}] {message}\n")
        sys.stderr.flush()

    recorder = Recorder(args.record)
    store_app = StoreApp(sc, clock, log)
    store = TCPHTTPServer(args.store_host, args.store_port, store_app, recorder, args.verbose, tls=sc.store_tls)
    scheme = "https" if sc.store_tls else "http"
    store_url = f"{scheme}://{sc.store_url_host or args.store_host}:{store.port}{sc.store_path}"
    plain = TCPHTTPServer(args.store_host, 0, PlainApp(), recorder, args.verbose)
    store_app.plain_port = plain.port
    plain.start()
    ftp = FtpBait(FTP_CLAIM, recorder, log)
    store_app.ftp_port = ftp.port
    ftp.start()
    dns = DnsBlackhole(recorder, log) if sc.dns_blackhole else None
    if dns is not None:
        dns.start()
    snapd = UnixHTTPServer(args.socket, SnapdApp(sc, clock, store_url, sc.store_down_for, log), recorder,
                           args.verbose, inherited_fd=activation_socket() if args.systemd_socket else None)
    store.start(store_app.listen_after())
    snapd.start(sc.snapd_down_for)

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())

    ready = {"socket": args.socket, "store_url": store_url, "store_port": store.port, "scenario": sc.name}
    log(f"ready: {json.dumps(ready)}")
    if args.ready_fd is not None:
        with os.fdopen(args.ready_fd, "w") as out:
            out.write(json.dumps(ready) + "\n")
    if args.systemd_socket:
        notify_ready()

    while not stop.wait(1.0):
        pass
    log("stopping")
    snapd.stop()
    store.stop()
    plain.stop()
    ftp.stop()
    if dns is not None:
        dns.stop()
    recorder.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
