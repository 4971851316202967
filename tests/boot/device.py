"""A Debian 12 device that boots for real: a debootstrap root with the packages installed,
booted by systemd-nspawn with Debian's systemd as its first process.

The root (its cached base, the simulator as snapd, the state directory) is made as
tests/debian_root.py describes; each test device is a copy of the base under the build tree,
removed when the test ends.

The host has no systemd of its own, so nspawn runs with --register=no --keep-unit, and
commands inside the running device go through nsenter into the namespaces of its PID 1. The
device's console is a pseudo-terminal whose output nspawn copies to its standard output
(--console=read-only), which is where the test reads what the person at the console sees.
"""

import os
import shutil
import signal
import subprocess
import threading
import time
import tty
from pathlib import Path

from debian_root import (RECORD, ROOT, UNIT, RootError, add_simulator, base_root, in_root,  # noqa: F401
                         install_debs, mask_gettys, package_dirs, parse_requests, sim_env, wait_for)



class DeviceError(Exception):
    """The device stopped, or did not do what a test waited for in time."""


class Device:
    """One device's root under `path`, with the packages in `debs` installed."""

    def __init__(self, path: Path, debs: list[Path]):
        self.root = path
        shutil.rmtree(path, ignore_errors=True)
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cp", "-a", "--reflink=auto", base_root(), path], check=True)
        self.install(debs)
        add_simulator(path, "vesk-device")
        mask_gettys(path)

    def remove(self) -> None:
        shutil.rmtree(self.root, ignore_errors=True)

    def install(self, debs: list[Path]) -> subprocess.CompletedProcess:
        """Installs .deb files with dpkg, as an image builder or an upgrade would."""
        return install_debs(self.root, debs)

    def simulate(self, scenario: str, *settings: str, scale: float = 0.3) -> None:
        """What the simulated snapd does at the next boot, and forgets its recorded requests."""
        (self.root / "etc/vesk-sim.env").write_text(sim_env(scenario, *settings, scale=scale))
        (self.root / RECORD).unlink(missing_ok=True)

    def drop_in(self, name: str, text: str | None) -> None:
        """Writes (or with None removes) a drop-in of the provisioning unit."""
        path = self.root / f"etc/systemd/system/{UNIT}.d/{name}.conf"
        if text is None:
            path.unlink(missing_ok=True)
            return
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def requests(self) -> list[dict]:
        path = self.root / RECORD
        return parse_requests(path.read_text()) if path.exists() else []

    def boot(self, *options: str, keys: bool = False) -> "Boot":
        """Boots the device; `options` are more of systemd-nspawn's, and with `keys` the test
        can type on the console."""
        return Boot(self.root, *options, keys=keys)

    def unit_copy(self, name: str, command: str) -> None:
        """Installs, as unit `name`, the provisioning unit exactly as the package installed it
        but for its ExecStart=, which runs `command`: a run under the unit's own settings."""
        lines = (self.root / "lib/systemd/system" / UNIT).read_text().splitlines()
        starts = [i for i, line in enumerate(lines) if line.startswith("ExecStart=")]
        if len(starts) != 1 or lines[starts[0]].endswith("\\"):
            raise DeviceError(f"expected one single-line ExecStart= in {UNIT}")
        lines[starts[0]] = f"ExecStart={command}"
        (self.root / "etc/systemd/system" / name).write_text("\n".join(lines) + "\n")

    def leftovers(self) -> list[str]:
        """The processes still running in this device's root (its systemd and what it started,
        which no boot may leave once it has ended): those whose root directory is the root's,
        as their mount table tells from outside."""
        root = f"{self.root.resolve()}/"
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                mounts = (entry / "mountinfo").read_text()
                command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            for line in mounts.splitlines():
                fields = line.split()
                if fields[4] == "/" and f"{fields[3]}/".startswith(root):
                    found.append(f"{entry.name} {command.strip()}")
                    break
        return found


class Boot:
    """One boot of a device, from systemd-nspawn's start to the container's end."""

    def __init__(self, root: Path, *options: str, keys: bool = False):
        self.started = time.monotonic()
        self._console = bytearray()
        self._lock = threading.Lock()
        if keys:
            # A console the test can also type on: nspawn forwards a terminal of ours, which
            # the test holds the other end of, to the container's console and back.
            self._out, terminal = os.openpty()
            tty.setraw(terminal)
            console, stdin, stdout = "interactive", terminal, terminal
        else:
            console, stdin, stdout = "read-only", subprocess.DEVNULL, subprocess.PIPE
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--boot", f"--directory={root}", "--register=no",
             "--keep-unit", f"--console={console}", "--private-network", "--machine=vesk-device", *options],
            stdin=stdin, stdout=stdout, stderr=subprocess.STDOUT, start_new_session=True)
        if keys:
            os.close(terminal)
        else:
            self._out = self.proc.stdout.fileno()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._pid1: int | None = None

    def _read(self) -> None:
        while True:
            try:
                chunk = os.read(self._out, 65536)
            except OSError:  # the terminal's other end closed: nspawn ended
                return
            if not chunk:
                return
            with self._lock:
                self._console += chunk

    def type(self, keys: bytes) -> None:
        """Types on the console (a device booted with keys=True)."""
        os.write(self._out, keys)

    def console(self) -> str:
        """Everything the device's console showed so far, line ends normalised."""
        with self._lock:
            return self._console.decode("utf-8", "replace").replace("\r\n", "\n")

    def wait_for(self, condition, timeout: float, what: str):
        return wait_for(condition, timeout, what, self.proc, self.console, DeviceError, "the device stopped")

    def wait_console(self, text: str, timeout: float = 60) -> None:
        self.wait_for(lambda: text in self.console(), timeout, repr(text))

    def pid1(self) -> int:
        """The host's PID of the container's systemd."""
        if self._pid1 is None:
            self._pid1 = self.wait_for(self._find_pid1, 30, "the container's PID 1")
        return self._pid1

    def _find_pid1(self) -> int | None:
        return next(iter(namespace_inits(self.proc.pid)), None)

    def run(self, *command: str, timeout: float = 60) -> subprocess.CompletedProcess:
        """Runs a command inside the running device."""
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "SYSTEMD_PAGER": ""}
        return subprocess.run(["nsenter", "-t", str(self.pid1()), "-a", *command], capture_output=True,
                              text=True, env=env, timeout=timeout)

    def wait_booted(self, timeout: float = 60) -> None:
        """Waits until the device has finished booting (multi-user reached, or degraded)."""
        def booted():
            state = self.run("systemctl", "is-system-running").stdout.strip()
            return state in ("running", "degraded")
        self.wait_for(booted, timeout, "the end of the boot")

    def unit(self, *properties: str) -> dict[str, str]:
        """Properties of the provisioning unit, as systemctl show gives them."""
        out = self.run("systemctl", "show", UNIT, *(f"--property={p}" for p in properties)).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def wait_unit_ended(self, timeout: float = 90) -> dict[str, str]:
        """Waits until the provisioning unit has run and ended; returns its state."""
        def ended():
            props = self.unit("ActiveState", "SubState", "ExecMainStatus", "ExecMainExitTimestampMonotonic",
                              "NRestarts", "Result")
            if props.get("ExecMainExitTimestampMonotonic", "0") != "0" and props.get("ActiveState") != "active":
                return props
            return None
        return self.wait_for(ended, timeout, f"the end of {UNIT}")

    def journal(self, *args: str) -> str:
        return self.run("journalctl", "--no-pager", "-u", UNIT, *args).stdout

    def poweroff(self, timeout: float = 60) -> int:
        """Shuts the device down in order and waits for nspawn to end."""
        if self.proc.poll() is None:
            self.run("systemctl", "poweroff", "--no-block")
        return self.wait_exit(timeout)

    def wait_exit(self, timeout: float = 60) -> int:
        try:
            return self.proc.wait(timeout)
        finally:
            self.kill()

    def kill(self) -> None:
        """Ends the container at once, whatever it is doing. Its systemd is the first process of
        a pid namespace of its own, in a session of its own: killing nspawn's process group alone
        would leave it, and all it started, running under the host's init. So the container's
        first process is killed (the kernel then ends every process of its namespace), and
        nspawn, which reaps it, ends on its own."""
        if self.proc.poll() is None:
            # Stopped, nspawn starts no container while the running one is looked for.
            os.killpg(self.proc.pid, signal.SIGSTOP)
            for pid in namespace_inits(self.proc.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            os.killpg(self.proc.pid, signal.SIGCONT)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(30)
        self._reader.join(5)
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        elif self._out >= 0:
            os.close(self._out)
            self._out = -1

    @property
    def elapsed(self) -> float:
        return time.monotonic() - self.started


def namespace_inits(pid: int) -> list[int]:
    """The processes below `pid` that are the first process of a pid namespace of their own."""
    found = []
    for child in descendants(pid):
        try:
            status = Path(f"/proc/{child}/status").read_text()
        except OSError:
            continue
        nspid = next((line.split()[1:] for line in status.splitlines() if line.startswith("NSpid:")), [])
        if len(nspid) >= 2 and nspid[-1] == "1":
            found.append(child)
    return found


def descendants(pid: int) -> list[int]:
    """The processes below `pid`, nearest first."""
    children: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry.name))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(0), []):
            found.append(child)
            queue.append(child)
    return found
