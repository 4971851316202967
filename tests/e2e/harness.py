"""Runs a program as /usr/bin/vesk-provisioning on the fixture device, against the simulator.

Each run gets a private mount, network and host-name namespace (`unshare`, as root) that
nsinit.py sets up: the simulator's snapd on /run/snapd.socket and its store on 127.0.0.1,
the fixture device's pseudo-files (device.py), fake reboot commands that log their calls,
the state directory /var/lib/snapd bound from a temporary directory of the test, and
/dev/console bound to a pseudo-terminal whose master the test holds. The host is never
written; everything mounted vanishes with the namespace.

    result = run(binary, ["basic", "--observe-interval", "200ms"], scenario="registers",
                 steps=[(on_stdout("Device registered"), send_signal(signal.SIGINT))])
    result.returncode, result.stdout, result.stderr, result.console_text,
    result.requests, result.payloads, result.reboot_calls, result.console_attrs, result.state

run()'s keyword arguments are the fields of Settings. A run has three parts (_Namespace):
the set-up writes what nsinit mounts and starts nsinit in new namespaces, the steps drive the
program, and the teardown, which always runs, ends every process and removes the files.
Steps are (condition, action) pairs taken in order: each action fires once, when its
condition first holds after the previous step fired. Every run is bounded by `timeout`
seconds, after which the whole process group is killed and RunTimeout is raised; every
process a run started is gone when run() returns. VESK_E2E_ECHO=1 echoes the program's
streams live on stderr (or pass `echo`); VESK_E2E_KEEP=1 keeps the run's temporary directory.
"""

import base64
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from device import DEFAULT, Device

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
SIM = ROOT / "sim" / "vesk_sim.py"
NSINIT = HERE / "nsinit.py"
PYTHON = "/usr/bin/python3"
INSTALL_PATH = "/usr/bin/vesk-provisioning"
STATE_PATH = "/var/lib/snapd"
REGISTRATION_PATH = "/v2/vesk/provisioning/registration-data"
UNSHARE = ["unshare", "--mount", "--net", "--uts", "--propagation", "private"]
REBOOT_DEFAULTS = {"/usr/bin/systemctl": 0, "/bin/systemctl": 0, "/sbin/reboot": 0}
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy")
# Put after any AddressSanitizer options of the caller's (the last setting wins): the program's
# own handlers for fatal signals take over from the sanitizer's, as they do by default, and a
# signal that ends a sanitized program leaves no core file.
ASAN_SIGNAL_OPTIONS = ("allow_user_segv_handler=1:handle_segv=1:handle_sigbus=1:handle_sigfpe=1:"
                       "handle_abort=0:handle_sigill=0:disable_coredump=1")


class HarnessError(Exception):
    """The namespace or the simulator could not be set up."""


class RunTimeout(AssertionError):
    """The run did not end within its timeout; `result` holds what was seen until then."""

    def __init__(self, result: "RunResult", timeout: float):
        self.result = result
        super().__init__(
            f"program still running after {timeout}s (killed)\n--- stdout ---\n{result.stdout[-3000:]}"
            f"\n--- stderr ---\n{result.stderr[-3000:]}\n--- steps fired ---\n{result.fired}"
        )


@dataclass
class RunResult:
    returncode: int | None  # negative: ended by that signal; None: never started
    stdout: str
    stderr: str
    console: bytes  # raw bytes the program wrote to /dev/console (as the terminal sent them on)
    requests: list[dict]  # the simulator's request records, in order (see sim/recorder.py)
    reboot_calls: list[dict]  # {"path": as executed, "argv": arguments, "fds": [0, 1, 2 targets]}
    console_attrs: dict[str, list]  # termios.tcgetattr lists: "before", "after", captured labels
    state: dict[str, bytes]  # files left in /var/lib/snapd, by name
    store_url: str
    pid: int | None
    duration: float
    timed_out: bool
    fired: list[str] = field(default_factory=list)  # the steps that fired, with their times
    sim_log: str = ""
    exited_at: float | None = None  # time.time() when the program's end was seen
    signalled_at: list[float] = field(default_factory=list)  # time.time() of each send_signal
    others: list["OtherRun"] = field(default_factory=list)  # run_another's instances, in order

    @property
    def console_text(self) -> str:
        """The console output as text, with the terminal's CR LF line ends turned back to LF."""
        return self.console.decode("utf-8", "replace").replace("\r\n", "\n")

    def requests_to(self, path: str, method: str | None = None, server: str = "snapd") -> list[dict]:
        return [r for r in self.requests
                if r["server"] == server and r["path"] == path and (method is None or r["method"] == method)]

    @property
    def payloads(self) -> list[bytes]:
        """Bodies of the registration-data POSTs that were not forget requests."""
        return [body(r) for r in self.requests_to(REGISTRATION_PATH, "POST")
                if json.loads(body(r) or b"null") != {"action": "forget"}]


def body(record: dict) -> bytes:
    """A request record's body, byte for byte."""
    return base64.b64decode(record["body_b64"])


# -- conditions and actions for steps -----------------------------------------------------

class _Step:
    def __init__(self, text, fn):
        self.text, self.fn = text, fn

    def __call__(self, *args):
        return self.fn(*args)

    def __repr__(self):
        return self.text


def on_stdout(pattern: str) -> _Step:
    return _Step(f"stdout ~ {pattern!r}", lambda live, since: re.search(pattern, live.stdout(), re.M))


def on_stderr(pattern: str) -> _Step:
    return _Step(f"stderr ~ {pattern!r}", lambda live, since: re.search(pattern, live.stderr(), re.M))


def on_output(pattern: str) -> _Step:
    """The pattern shows on standard output or standard error."""
    return _Step(f"output ~ {pattern!r}", lambda live, since: re.search(pattern, live.stdout(), re.M)
                 or re.search(pattern, live.stderr(), re.M))


def on_console(pattern: str) -> _Step:
    return _Step(f"console ~ {pattern!r}", lambda live, since: re.search(pattern, live.console_text(), re.M))


def on_request(path: str | None = None, method: str | None = None, count: int = 1,
               server: str | None = None) -> _Step:
    """At least `count` requests matching (path is a regular expression over the path)."""

    def met(live, since):
        found = [r for r in live.requests() if (server is None or r["server"] == server)
                 and (method is None or r["method"] == method)
                 and (path is None or re.fullmatch(path, r["path"] or ""))]
        return len(found) >= count

    return _Step(f"{count} request(s) {method or ''} {path or ''}", met)


def on_reboot(count: int = 1) -> _Step:
    return _Step(f"{count} reboot call(s)", lambda live, since: len(live.reboot_calls()) >= count)


def after(seconds: float) -> _Step:
    """`seconds` after the previous step fired (or after the program started)."""
    return _Step(f"after {seconds}s", lambda live, since: time.monotonic() - since >= seconds)


def send_signal(signum: int = signal.SIGINT) -> _Step:
    return _Step(f"signal {signal.Signals(signum).name}", lambda ctl: ctl.signal(signum))


def kill_program() -> _Step:
    return _Step("kill the program", lambda ctl: ctl.signal(signal.SIGKILL))


def type_keys(data: bytes) -> _Step:
    """Types bytes on the console (ESC r is Alt+R)."""
    return _Step(f"type {data!r}", lambda ctl: ctl.type(data))


def suspend_console_output() -> _Step:
    """What Ctrl-S, Scroll Lock or a serial line's flow control do: the console takes no more
    output (a write blocks once its buffer is full) until resumed."""
    return _Step("suspend console output", lambda ctl: ctl.flow(termios.TCOOFF))


def resume_console_output() -> _Step:
    return _Step("resume console output", lambda ctl: ctl.flow(termios.TCOON))


def capture_console_attrs(label: str) -> _Step:
    return _Step(f"capture console attributes as {label!r}", lambda ctl: ctl.capture(label))


def run_another(args, timeout: float = 10.0) -> _Step:
    """Runs a second instance of the program with `args` beside the first, in its namespaces
    (the same /run, console and simulator) and with its own standard streams, until it ends
    (killed after `timeout` seconds); what it did goes to the result's `others`."""
    return _Step(f"run another {list(args)!r}", lambda ctl: ctl.run_another(list(args), timeout))


@dataclass
class OtherRun:
    returncode: int | None  # negative: ended by that signal; None: killed after its timeout
    stdout: str
    stderr: str
    duration: float


# -- the run ------------------------------------------------------------------------------

class _Live:
    """What the run has produced so far; filled by reader threads, read by the step loop."""

    def __init__(self, tmp: Path, echo):
        self.cond = threading.Condition()
        self.out, self.err, self.con = bytearray(), bytearray(), bytearray()
        self.events: list[dict] = []
        self.echo = echo
        self._records, self._record_offset, self._record_path = [], 0, tmp / "requests.jsonl"
        self._reboot_path = tmp / "reboot-calls.jsonl"

    def append(self, buffer: bytearray, data: bytes, label: str):
        with self.cond:
            buffer += data
            self.cond.notify_all()
        if self.echo is not None:
            self.echo(label, data)

    def stdout(self) -> str:
        return self.out.decode("utf-8", "replace")

    def stderr(self) -> str:
        return self.err.decode("utf-8", "replace")

    def console_text(self) -> str:
        return self.con.decode("utf-8", "replace").replace("\r\n", "\n")

    def event(self, kind: str) -> dict | None:
        with self.cond:
            return next((e for e in self.events if e.get("event") == kind), None)

    def requests(self) -> list[dict]:
        """The request records so far (read incrementally; a half-written line waits)."""
        try:
            with open(self._record_path, "rb") as f:
                f.seek(self._record_offset)
                data = f.read()
        except FileNotFoundError:
            return self._records
        end = data.rfind(b"\n") + 1
        for line in data[:end].splitlines():
            self._records.append(json.loads(line))
        self._record_offset += end
        return self._records

    def reboot_calls(self) -> list[dict]:
        try:
            return [json.loads(line) for line in self._reboot_path.read_text().splitlines() if line]
        except FileNotFoundError:
            return []


class _Control:
    """What actions act on: the program's pid and the console."""

    def __init__(self, master: int | None, slave: int | None):
        self.pid = None
        self.master, self.slave = master, slave
        self.attrs: dict[str, list] = {}
        self.signalled_at: list[float] = []
        self.others: list[OtherRun] = []
        self.argv: Callable[[list[str]], list[str]] | None = None  # the settings' argv, env
        self.env: dict | None = None

    def signal(self, signum: int):
        os.kill(self.pid, signum)
        self.signalled_at.append(time.time())

    def type(self, data: bytes):
        if self.master is None:
            raise HarnessError("typing needs console='pty'")
        os.write(self.master, data)

    def flow(self, action: int):
        if self.slave is None:
            raise HarnessError("console flow control needs console='pty'")
        termios.tcflow(self.slave, action)

    def capture(self, label: str):
        if self.slave is None:
            raise HarnessError("console attributes need console='pty'")
        self.attrs[label] = termios.tcgetattr(self.slave)

    def run_another(self, args: list[str], timeout: float):
        argv = ["nsenter", f"--target={self.pid}", "--mount", "--net", "--uts", "--wd=/", "--",
                *self.argv(args)]
        started = time.monotonic()
        try:
            done = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=timeout)
            status, out, err = done.returncode, done.stdout, done.stderr
        except subprocess.TimeoutExpired as expired:
            status, out, err = None, expired.stdout or b"", expired.stderr or b""
        self.others.append(OtherRun(status, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"),
                                    time.monotonic() - started))


def _reader(fd: int, live: _Live, buffer: bytearray, label: str, stop: threading.Event | None = None):
    """Copies a descriptor into a buffer until end of file (or, for the console, until told)."""
    while True:
        if stop is not None:
            ready, _, _ = select.select([fd], [], [], 0.05)
            if not ready:
                if stop.is_set():
                    return
                continue
        try:
            data = os.read(fd, 65536)
        except OSError:  # EIO: the terminal's other side is gone
            return
        if not data:
            return
        live.append(buffer, data, label)


def _control_reader(fd: int, live: _Live):
    with os.fdopen(fd, "rb") as f:
        for line in f:
            with live.cond:
                live.events.append(json.loads(line))
                live.cond.notify_all()


def _fake_reboot_script(log: Path, statuses: dict[str, int | None]) -> str:
    return f"""#!{PYTHON}
import json, os, sys, time
status = {statuses!r}.get(sys.argv[0], 0)
if status is None:
    sys.exit(127)  # plays a missing command where the file is shared with one that exists
fds = []
for fd in (0, 1, 2):
    try:
        fds.append(os.readlink(f"/proc/self/fd/{{fd}}"))
    except OSError:
        fds.append(None)
with open({str(log)!r}, "a") as f:
    f.write(json.dumps({{"path": sys.argv[0], "argv": sys.argv[1:], "fds": fds, "time": time.time()}}) + "\\n")
if status == "hang":  # a command that never returns, nor does the child it started
    os.spawnv(os.P_NOWAIT, "/bin/sleep", ["sleep", "1000"])
    while True:
        time.sleep(1000)
sys.exit(status)
"""


def _reboot_files(tmp: Path, reboot: dict[str, int | None]) -> tuple[dict[str, str], list[str]]:
    """Where the fake goes and which commands must be missing. Paths that are the same file
    on this host (/bin and /usr/bin are one directory on merged-/usr systems) share a fake."""
    statuses = {**REBOOT_DEFAULTS, **reboot}
    fake = tmp / "reboot-fake"
    fake.write_text(_fake_reboot_script(tmp / "reboot-calls.jsonl", statuses))
    fake.chmod(0o755)
    groups: dict[str, list[str]] = {}
    for path in statuses:
        real = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        groups.setdefault(real, []).append(path)
    files, remove = {}, []
    for real, paths in groups.items():
        if all(statuses[p] is None for p in paths):
            remove.append(real)
        else:
            files[real] = str(fake)
    return files, remove


def build_dir() -> Path:
    """The CMake build tree whose binaries are tested (VESK_BUILD_DIR, default build/dev)."""
    return Path(os.environ.get("VESK_BUILD_DIR", ROOT / "build" / "dev")).resolve()


def runner_prefix() -> list[str]:
    """A command put before every binary, e.g. an emulator for cross builds (VESK_RUNNER)."""
    return os.environ.get("VESK_RUNNER", "").split()


def _target_env(env: dict | None) -> dict:
    base = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
    base["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    base["ASAN_OPTIONS"] = ":".join(filter(None, [base.get("ASAN_OPTIONS"), ASAN_SIGNAL_OPTIONS]))
    for key, value in (env or {}).items():
        if value is None:
            base.pop(key, None)
        else:
            base[key] = value
    return base


@dataclass(frozen=True)
class Settings:
    """What a run is set up with, by concern; run() takes these fields as keyword arguments.

    snapd: "sim" (the simulator in `scenario`, knobs `sim_set`, times multiplied by `scale`),
        or "real": Debian's snapd on /run/snapd.socket, started from the empty state directory
        (scenario and knobs are then unused, nothing records requests, and the simulator's log
        holds snapd's); see real_snapd_problem().
    device: the fixture's pseudo-files. reboot: exit status per reboot command path (default 0
        for all three); None makes the command missing, "hang" one that never returns.
    etc_files: files to show at these paths (under /etc) in place of the host's, e.g. a
        resolv.conf naming the simulator's name server.
    state_files: files to put in /var/lib/snapd first; state_readonly mounts it read-only.
    state_setup: called with the host directory bound on /var/lib/snapd, after state_files,
        to make what plain files cannot express (links, FIFOs, device nodes).
    journal_dir: a directory of the test bound on /run/systemd/journal, where the program
        looks for journald's socket (see journal.py); None: there is no journal.
        journal_queue: how many datagrams a unix socket queues for its reader in the run's
        namespace (net.unix.max_dgram_qlen); None keeps a new namespace's 10, where systemd
        sets 512 on a device.
    console: "pty" (the test's pseudo-terminal), "absent", "file" (a plain file), "fifo" (a
        named pipe nobody reads: opening it for writing waits, like a serial console without
        carrier), or "tty:PATH" (bind that terminal, e.g. the demo's own; nothing is captured).
    streams: "pipes" (standard output and error each to the test) or "console" (both on
        /dev/console, as a unit whose output goes to the console has them; the result's stdout
        and stderr are then empty and console_text holds everything).
    install_path: where the program is; exec_path: the path to execute (default install_path);
        links: symlinks to make first; program_links: symlinks that only the program sees (in a
        mount namespace of its own inside the run's), e.g. a shared library's name leading to a
        stand-in while the simulator keeps the system's; runner: a command put before the
        program (default VESK_RUNNER); env: variables to set (None removes one) over the
        harness's environment, which has no proxy variables.
    """

    # snapd: the simulator or Debian's
    snapd: str = "sim"
    scenario: str = "registers"
    sim_set: dict | None = None
    scale: float = 1.0
    # the device: pseudo-files, reboot commands, files under /etc, the state directory
    device: Device = field(default_factory=lambda: DEFAULT)
    reboot: dict | None = None
    etc_files: dict[str, bytes] | None = None
    state_files: dict[str, bytes] | None = None
    state_readonly: bool = False
    state_setup: Callable[[Path], None] | None = None
    # the journal
    journal_dir: Path | None = None
    journal_queue: int | None = None
    # the console, and where standard output and error go
    console: str = "pty"
    streams: str = "pipes"
    # the program: where it is installed and run from, with what before it, in what environment
    install_path: str = INSTALL_PATH
    exec_path: str | None = None
    links: dict[str, str] | None = None
    program_links: dict[str, str] | None = None
    runner: list[str] | None = None
    env: dict | None = None

    def __post_init__(self):
        if self.snapd not in ("sim", "real"):
            raise ValueError(f"unknown snapd mode {self.snapd!r}")
        if self.streams not in ("pipes", "console"):
            raise ValueError(f"unknown streams mode {self.streams!r}")

    def argv(self, args) -> list[str]:
        runner = runner_prefix() if self.runner is None else self.runner
        runner = [shutil.which(runner[0]) or runner[0], *runner[1:]] if runner else []
        return [*runner, self.exec_path or self.install_path, *args]

    def sim_args(self) -> list[str]:
        args = ["--scenario", self.scenario, "--scale", str(self.scale)]
        for key, value in (self.sim_set or {}).items():
            args += ["--set", f"{key}={json.dumps(value)}"]
        return args


def run(binary, args=(), *, steps=(), timeout: float = 30.0, check_timeout: bool = True, echo=None,
        **settings) -> RunResult:
    """Runs `binary` with `args` on the fixture device as Settings(**settings) say, taking
    `steps` as the program goes, for at most `timeout` seconds (then RunTimeout, unless
    check_timeout is False). echo: called with ("stdout" | "stderr" | "console", bytes) as
    output arrives."""
    chosen = Settings(**settings)
    argv = chosen.argv(args)
    binary = Path(binary).resolve()
    if not binary.is_file():
        raise HarnessError(f"no program at {binary}")
    if echo is None and os.environ.get("VESK_E2E_ECHO") == "1":
        echo = _echo_to_stderr
    with _Namespace() as namespace:
        namespace.set_up(binary, argv, chosen)
        namespace.start(echo)
        timed_out, fired = namespace.drive(steps, timeout)
        namespace.wind_down(timed_out)
        result = namespace.result(timed_out, fired)
    if timed_out and check_timeout:
        raise RunTimeout(result, timeout)
    return result


class _Namespace:
    """One run: its temporary directory and the namespace nsinit makes from it. Entering
    makes the directory; leaving ends every process of the run, closes every descriptor and
    removes the directory (VESK_E2E_KEEP=1 keeps it), however the run went."""

    def __enter__(self) -> "_Namespace":
        self.keep = os.environ.get("VESK_E2E_KEEP") == "1"
        self.tmp = Path(tempfile.mkdtemp(prefix="vesk-e2e-"))
        os.chmod(self.tmp, 0o755)
        self.fds: list[int] = []  # ours to close at the end
        self.proc: subprocess.Popen | None = None
        self.ctl = _Control(None, None)
        return self

    def __exit__(self, *exc) -> None:
        if self.proc is not None and self.proc.returncode is None:
            _end_group(self.proc, grace=0)
        for fd in self.fds:
            try:
                os.close(fd)
            except OSError:
                pass
        if not self.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)
        else:
            sys.__stderr__.write(f"vesk-e2e: kept {self.tmp}\n")

    # -- set-up: the files nsinit mounts, the console and nsinit's configuration -------------

    def set_up(self, binary: Path, argv: list[str], s: Settings) -> None:
        self.settings = s
        tmp = self.tmp
        absent = s.device.render(str(tmp / "device"))
        self.state_dir = _state_dir(tmp, s)
        files, remove = _reboot_files(tmp, s.reboot or {})
        files[s.install_path] = str(binary)
        files.update(_etc_files(tmp, s.etc_files or {}))
        console = self._open_console(s.console)
        self.ctl.argv, self.ctl.env = s.argv, _target_env(s.env)
        self.pipes = {name: os.pipe() for name in ("stdout", "stderr", "control")}
        self.fds += [fd for pair in self.pipes.values() for fd in pair]
        config = {
            "tree": str(tmp / "device"), "absent": absent, "os_hostname": s.device.os_hostname,
            "state_dir": str(self.state_dir), "state_path": STATE_PATH, "state_readonly": s.state_readonly,
            "files": files, "remove": remove, "links": s.links or {}, "program_links": s.program_links or {},
            "console": console,
            "journal_dir": str(s.journal_dir) if s.journal_dir is not None else None,
            "journal_queue": s.journal_queue,
            "sim": {"script": str(SIM), "record": str(tmp / "requests.jsonl"), "log": str(tmp / "sim.log"),
                    "args": s.sim_args()},
            "snapd": s.snapd, "argv": argv, "env": _target_env(s.env), "streams": s.streams,
            "fds": {name: w for name, (_, w) in self.pipes.items()},
        }
        (tmp / "config.json").write_text(json.dumps(config, indent=1))

    def _open_console(self, mode: str) -> dict:
        """What nsinit binds on /dev/console; with "pty", the test holds the master."""
        path = self.tmp / "console"
        if mode == "pty":
            master, slave = os.openpty()
            self.fds += [master, slave]
            self.ctl = _Control(master, slave)
            self.ctl.capture("before")
            return {"mode": mode, "path": os.ttyname(slave)}
        if mode == "file":
            path.write_bytes(b"")
        elif mode == "fifo":
            os.mkfifo(path)
        elif mode.startswith("tty:"):
            return {"mode": "tty", "path": mode[4:]}
        elif mode != "absent":
            raise ValueError(f"unknown console mode {mode!r}")
        return {"mode": mode} if mode == "absent" else {"mode": mode, "path": str(path)}

    # -- the run: nsinit in new namespaces, readers of its streams, the steps ----------------

    def start(self, echo) -> None:
        self.live = _Live(self.tmp, echo)
        self.started_at = time.monotonic()
        writers = [w for _, w in self.pipes.values()]
        with open(self.tmp / "nsinit.log", "wb") as nslog:
            self.proc = subprocess.Popen([*UNSHARE, PYTHON, str(NSINIT), str(self.tmp / "config.json")],
                                         stdin=subprocess.DEVNULL, stdout=nslog, stderr=subprocess.STDOUT,
                                         pass_fds=writers, start_new_session=True)
        self._close(*writers)
        live, control = self.live, self.pipes["control"][0]
        self.fds.remove(control)  # the control reader owns it from here
        self.control_reader = _thread(_control_reader, control, live)
        self.stream_readers = [_thread(_reader, self.pipes[name][0], live, buffer, name)
                               for name, buffer in (("stdout", live.out), ("stderr", live.err))]
        self.console_stop = threading.Event()
        self.console_reader = None
        if self.ctl.master is not None:
            self.console_reader = _thread(_reader, self.ctl.master, live, live.con, "console", self.console_stop)

    def drive(self, steps, timeout: float) -> tuple[bool, list[str]]:
        """Takes the steps in order until the program ends or `timeout` seconds pass;
        returns whether they passed and the steps that fired."""
        live, ctl, fired, pending, since = self.live, self.ctl, [], list(steps), None
        while True:
            with live.cond:
                live.cond.wait(0.05)
            if live.event("error") is not None or live.event("exited") is not None:
                return False, fired
            started = live.event("started")
            if started is not None and ctl.pid is None:
                ctl.pid, since = started["pid"], time.monotonic()
            while ctl.pid is not None and pending and pending[0][0](live, since):
                condition, action = pending.pop(0)
                action(ctl)
                since = time.monotonic()
                fired.append(f"{since - self.started_at:.3f}s {condition!r} -> {action!r}")
            if _ended(self.proc) and not self.control_reader.is_alive():
                return False, fired  # nsinit ended without reporting the program's end
            if time.monotonic() - self.started_at > timeout:
                return True, fired

    def wind_down(self, timed_out: bool) -> None:
        """Ends the run's processes (at once on a timeout) and lets the readers finish."""
        started = self.live.event("started")
        if started is not None:
            self.ctl.pid = started["pid"]
        if timed_out:
            _kill_group(self.proc)
        for t in self.stream_readers:
            t.join(5)
            if t.is_alive():  # something the program started still holds its output
                _kill_group(self.proc)
                t.join(5)
        _end_group(self.proc, grace=15)
        self.control_reader.join(5)
        if self.ctl.slave is not None:
            termios.tcflow(self.ctl.slave, termios.TCOON)  # what a suspended console still held
            time.sleep(0.1)
        self.console_stop.set()
        if self.console_reader is not None:
            self.console_reader.join(5)
        if self.ctl.slave is not None:
            self.ctl.capture("after")

    # -- what the run left: the result, or why there is none ----------------------------------

    def result(self, timed_out: bool, fired: list[str]) -> RunResult:
        live, tmp = self.live, self.tmp
        error, exited = live.event("error"), live.event("exited")
        if error is not None or (exited is None and not timed_out):
            reason = error["message"] if error else "nsinit ended without running the program"
            raise HarnessError(f"{reason}\n--- nsinit ---\n{_read(tmp / 'nsinit.log')}"
                               f"\n--- simulator ---\n{_read(tmp / 'sim.log')}")
        ready = live.event("ready") or {}
        console = (tmp / "console").read_bytes() if self.settings.console == "file" else bytes(live.con)
        return RunResult(
            returncode=os.waitstatus_to_exitcode(exited["status"]) if exited else None,
            stdout=live.stdout(), stderr=live.stderr(), console=console,
            requests=list(live.requests()), reboot_calls=live.reboot_calls(), console_attrs=self.ctl.attrs,
            state={p.name: p.read_bytes() for p in sorted(self.state_dir.iterdir()) if p.is_file()},
            store_url=ready.get("store_url", ""), pid=self.ctl.pid, duration=time.monotonic() - self.started_at,
            timed_out=timed_out, fired=fired, sim_log=_read(tmp / "sim.log"),
            exited_at=exited["time"] if exited else None, signalled_at=self.ctl.signalled_at,
            others=self.ctl.others,
        )

    def _close(self, *fds: int) -> None:
        for fd in fds:
            os.close(fd)
            self.fds.remove(fd)


def _state_dir(tmp: Path, s: Settings) -> Path:
    """The host directory nsinit binds on /var/lib/snapd, filled as the test asks."""
    state_dir = tmp / "state"
    state_dir.mkdir()
    for name, content in (s.state_files or {}).items():
        (state_dir / name).write_bytes(content)
    if s.state_setup is not None:
        s.state_setup(state_dir)
    return state_dir


def _etc_files(tmp: Path, etc_files: dict[str, bytes]) -> dict[str, str]:
    """Host files to bind over these paths under /etc."""
    files = {}
    for n, (path, content) in enumerate(etc_files.items()):
        if not path.startswith("/etc/"):
            raise ValueError(f"{path} is not under /etc")
        (tmp / f"etc-file-{n}").write_bytes(content)
        files[path] = str(tmp / f"etc-file-{n}")
    return files


def _thread(target, *args) -> threading.Thread:
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


def _echo_to_stderr(label: str, data: bytes) -> None:
    sys.__stderr__.write(f"[{label}] {data.decode('utf-8', 'replace')}")
    sys.__stderr__.flush()


def _ended(proc: subprocess.Popen) -> bool:
    """Whether nsinit has ended, without reaping it: while it is not reaped, the id of the
    process group it leads cannot be given to anyone else."""
    return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def _end_group(proc: subprocess.Popen, grace: float) -> None:
    """Gives nsinit `grace` seconds to end, kills whatever is left of the run's process
    group (strays the program left behind included), then reaps nsinit."""
    deadline = time.monotonic() + grace
    while not _ended(proc) and time.monotonic() < deadline:
        time.sleep(0.02)
    _kill_group(proc)
    proc.wait()


def _kill_group(proc: subprocess.Popen) -> None:
    """Kills every process of the run: they all share the process group that nsinit leads.
    Only called while nsinit is not yet reaped, so the group id is still the run's."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _read(path: Path) -> str:
    try:
        return path.read_text(errors="replace")
    except FileNotFoundError:
        return ""


_problem: list[str | None] = []


def namespace_problem() -> str | None:
    """Why runs cannot work here (not root, no unshare, mounts refused), or None."""
    if not _problem:
        _problem.append(_find_problem())
    return _problem[0]


def _find_problem() -> str | None:
    if os.geteuid() != 0:
        return "end-to-end runs need root (mount and network namespaces)"
    if shutil.which("unshare") is None:
        return "end-to-end runs need unshare (util-linux)"
    if not os.access(PYTHON, os.X_OK):
        return f"end-to-end runs need {PYTHON}"
    try:
        check = subprocess.run([*UNSHARE, PYTHON, str(NSINIT), "--check"], capture_output=True, text=True,
                               timeout=60)
    except subprocess.TimeoutExpired:
        return "namespace check timed out"
    if check.returncode != 0:
        return f"namespaces or mounts unavailable: {check.stderr.strip().splitlines()[-1:]}"
    return None


def real_snapd_problem() -> str | None:
    """Why runs with snapd="real" cannot work here, or None."""
    problem = namespace_problem()
    if problem is not None:
        return problem
    import nsinit  # noqa: PLC0415 - only for its constant

    if not os.access(nsinit.REAL_SNAPD, os.X_OK):
        return f"{nsinit.REAL_SNAPD} is not installed"
    if shutil.which("systemd-socket-activate") is None:
        return "systemd-socket-activate is not installed"
    return None
