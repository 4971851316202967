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

    def boot(self) -> "Boot":
        return Boot(self.root)


class Boot:
    """One boot of a device, from systemd-nspawn's start to the container's end."""

    def __init__(self, root: Path):
        self.started = time.monotonic()
        self._console = bytearray()
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--boot", f"--directory={root}", "--register=no",
             "--keep-unit", "--console=read-only", "--private-network", "--machine=vesk-device"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._pid1: int | None = None

    def _read(self) -> None:
        while chunk := os.read(self.proc.stdout.fileno(), 65536):
            with self._lock:
                self._console += chunk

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
        for pid in descendants(self.proc.pid):
            try:
                status = Path(f"/proc/{pid}/status").read_text()
            except OSError:
                continue
            nspid = next((line.split()[1:] for line in status.splitlines() if line.startswith("NSpid:")), [])
            if len(nspid) >= 2 and nspid[-1] == "1":
                return pid
        return None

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
        """Ends the container at once, whatever it is doing."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(30)
        self._reader.join(5)
        self.proc.stdout.close()

    @property
    def elapsed(self) -> float:
        return time.monotonic() - self.started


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
