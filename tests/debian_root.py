"""The Debian 12 roots that the booted-device suites share: tests/boot (the amd64 package
booted by systemd-nspawn) and tests/board (the arm64 package on an emulated Arm board).

A root's base is made once by debootstrap and kept in VESK_BOOT_CACHE (default
/var/cache/vesk-provisioning-tests), outside the checkout, under a name that holds a digest of
what made it: a change of those inputs makes a new one, and later runs on the same machine start
from a copy.

Each test root gets the packages under test, the state directory that the real snapd package
makes (/var/lib/snapd), and the simulator in sim/ standing in for snapd the way snapd itself
starts: a snapd.socket unit listens on /run/snapd.socket and the first connection starts
snapd.service, which is the simulator with the arguments in /etc/vesk-sim.env. It records every
request in /var/lib/vesk-sim/. A path unit keeps a copy of the claiming token the moment the
program writes it, so that a test can tell that the token file existed before the cleanup
removed it.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import time
from collections.abc import Callable
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CACHE = Path(os.environ.get("VESK_BOOT_CACHE", "/var/cache/vesk-provisioning-tests"))
MIRROR = "http://deb.debian.org/debian"
# What a device needs besides the minimal base: systemd to boot, python3 for the simulator,
# and what the packages depend on, so that they install without a network.
INCLUDE = ("systemd", "systemd-sysv", "dbus", "python3", "libcurl4", "libssl3", "libhttp-parser2.9",
           "ca-certificates")
UNIT = "vesk-provisioning.service"
RECORD = "var/lib/vesk-sim/requests.jsonl"
TOKEN_FILE = "var/lib/snapd/claiming-token"
TOKEN_SEEN = "var/lib/vesk-test/claiming-token.seen"

# What the console shows.
BANNER_TITLE = "|          Vesk  Provisioning          |"
TOKEN = re.compile(r"\|\s+([2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4})\s+\|")
DONE_REGISTERED = re.compile(r"^DONE flow=basic version=\S+ result=registered os-serial=VSK-7Q4M-0001 "
                             r"ended=\S+Z$", re.M)
REGISTRATION = "/v2/vesk/provisioning/registration-data"

SNAPD_SOCKET = """[Unit]
Description=Simulated snapd (socket)

[Socket]
ListenStream=/run/snapd.socket
SocketMode=0666

[Install]
WantedBy=sockets.target
"""

SNAPD_SERVICE = """[Unit]
Description=Simulated snapd
Requires=snapd.socket

[Service]
Type=notify
EnvironmentFile=/etc/vesk-sim.env
ExecStart=/usr/bin/python3 /opt/vesk-sim/vesk_sim.py --systemd-socket --socket /run/snapd.socket \\
  --record /var/lib/vesk-sim/requests.jsonl $VESK_SIM_ARGS
"""

TOKEN_WATCH_PATH = f"""[Unit]
Description=Keeps a copy of the claiming token when it appears (test)

[Path]
PathExists=/{TOKEN_FILE}

[Install]
WantedBy=paths.target
"""

TOKEN_WATCH_SERVICE = f"""[Unit]
Description=Keeps a copy of the claiming token (test)

[Service]
Type=oneshot
ExecStart=/bin/cp /{TOKEN_FILE} /{TOKEN_SEEN}
"""


class RootError(Exception):
    """A root could not be made."""


def digest(*parts: object) -> str:
    """A short digest of what makes a cache entry."""
    return hashlib.sha256(json.dumps(parts, default=str).encode()).hexdigest()[:12]


def cached(name: str, make: Callable[[Path], None]) -> Path:
    """The cache entry `name` under CACHE, made on first use by make(directory). An entry is
    made under a temporary name and renamed when whole, so a run that stops half-way leaves
    nothing that a later one would take."""
    entry = CACHE / name
    if entry.exists():
        return entry
    partial = entry.with_name(entry.name + ".partial")
    remove_tree(partial)
    partial.mkdir(parents=True)
    try:
        make(partial)
    except BaseException:
        remove_tree(partial)
        raise
    partial.rename(entry)
    return entry


def remove_tree(path: Path) -> None:
    """Removes a root, first unmounting what a stopped debootstrap or chroot left mounted in it
    (/proc, /sys, a bind-mounted /dev), so that nothing outside it is touched."""
    prefix = f"{path.resolve()}/"
    mounts = [line.split()[1] for line in Path("/proc/mounts").read_text().splitlines()]
    for point in sorted((m for m in mounts if m.startswith(prefix)), key=len, reverse=True):
        subprocess.run(["umount", "-l", point], capture_output=True)
    if any(line.split()[1].startswith(prefix) for line in Path("/proc/mounts").read_text().splitlines()):
        raise RootError(f"cannot unmount what is mounted under {path}")
    shutil.rmtree(path, ignore_errors=True)


def debootstrap(dest: Path, include: tuple[str, ...], arch: str | None = None,
                timeout: float = 2400) -> None:
    """A minimal Debian 12 root in `dest` (for another architecture, through binfmt: an arm64
    root took 15 minutes on a busy 2-core machine)."""
    command = ["debootstrap", "--variant=minbase", f"--include={','.join(include)}"]
    if arch:
        command.append(f"--arch={arch}")
    result = subprocess.run([*command, "bookworm", dest, MIRROR], capture_output=True, text=True,
                            timeout=timeout)
    if result.returncode != 0:
        raise RootError(f"debootstrap failed:\n{result.stdout[-2000:]}{result.stderr[-2000:]}")
    in_root(dest, "apt-get", "clean")  # each device is a copy: no downloaded archives in it


def base_root() -> Path:
    """The cached amd64 debootstrap root, made on first use."""
    key = hashlib.sha256(" ".join(INCLUDE).encode()).hexdigest()[:12]
    return cached(f"bookworm-{key}", lambda partial: debootstrap(partial, INCLUDE))


def in_root(root: Path, *command: str, timeout: float = 300) -> subprocess.CompletedProcess:
    """Runs a command in the (not booted) root with chroot."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive", "LC_ALL": "C"}
    return subprocess.run(["chroot", root, *command], capture_output=True, text=True, env=env,
                          timeout=timeout)


def wait_for(condition, timeout: float, what: str, proc: subprocess.Popen, console: Callable[[], str],
             error: type[Exception], stopped: str):
    """Polls `condition` until it gives a true value (returned) or `timeout` seconds pass; fails
    with `error` at once when `proc`, the booted machine, ends first ("`stopped` while waiting"),
    showing the end of its console."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        if proc.poll() is not None:
            raise error(f"{stopped} while waiting for {what}\n{console()[-4000:]}")
        time.sleep(0.1)
    raise error(f"no {what} within {timeout}s\n--- console ---\n{console()[-4000:]}")


def package_dirs(default: str) -> list[Path]:
    """The directories with the .deb files: VESK_PACKAGE_DIRS, else `default` (both lists of
    paths under the checkout), those that exist."""
    names = os.environ.get("VESK_PACKAGE_DIRS", default)
    return [d for d in (ROOT / name for name in names.split()) if d.is_dir()]


def one_package(arch: str, default_dirs: str) -> Path:
    """The one vesk-provisioning package of `arch` in the package directories."""
    dirs = package_dirs(default_dirs)
    found = sorted(p for d in dirs for p in d.glob(f"vesk-provisioning_*_{arch}.deb"))
    if len(found) != 1:
        raise RootError(f"expected one {arch} vesk-provisioning package in {dirs}, found {found}")
    return found[0]


def install_debs(root: Path, debs: list[Path], timeout: float = 300) -> subprocess.CompletedProcess:
    """Installs .deb files with dpkg, as an image builder or an upgrade would."""
    staging = root / "var/cache/vesk-debs"
    shutil.rmtree(staging, ignore_errors=True)
    staging.mkdir(parents=True)
    for deb in debs:
        shutil.copy(deb, staging)
    result = in_root(root, "dpkg", "-i", *(f"/var/cache/vesk-debs/{d.name}" for d in debs), timeout=timeout)
    if result.returncode != 0:
        raise RootError(f"dpkg -i failed:\n{result.stdout}{result.stderr}")
    shutil.rmtree(staging)
    return result


def add_simulator(root: Path, hostname: str) -> None:
    """The simulator as a socket-activated snapd, snapd's state directory, the token watcher
    and the host name."""
    shutil.copytree(ROOT / "sim", root / "opt/vesk-sim", ignore=shutil.ignore_patterns("__pycache__"))
    units = root / "etc/systemd/system"
    for name, text in (("snapd.socket", SNAPD_SOCKET), ("snapd.service", SNAPD_SERVICE),
                       ("vesk-token-watch.path", TOKEN_WATCH_PATH),
                       ("vesk-token-watch.service", TOKEN_WATCH_SERVICE)):
        (units / name).write_text(text)
    for target, name in (("sockets.target", "snapd.socket"), ("paths.target", "vesk-token-watch.path")):
        (units / f"{target}.wants").mkdir(exist_ok=True)
        (units / f"{target}.wants/{name}").symlink_to(f"/etc/systemd/system/{name}")
    for directory in ("var/lib/vesk-sim", "var/lib/vesk-test"):
        (root / directory).mkdir(parents=True, exist_ok=True)
    # The real snapd package makes its state directory, where the claiming token is kept.
    (root / "var/lib/snapd").mkdir(mode=0o755, parents=True, exist_ok=True)
    (root / "etc/hostname").write_text(f"{hostname}\n")
    (root / "etc/vesk-sim.env").write_text(sim_env("registers"))


def mask_gettys(root: Path) -> None:
    """The console is the program's alone, as on a device made for it: a getty would read the
    keys typed for the program, and its hang-up of the console at start discards what the
    program had written there and the terminal had not yet put out."""
    units = root / "etc/systemd/system"
    for getty in ("getty@.service", "serial-getty@.service", "console-getty.service"):
        (units / getty).symlink_to("/dev/null")


def sim_env(scenario: str, *settings: str, scale: float = 0.3) -> str:
    """The simulator's environment file for a scenario and knob settings."""
    args = ["--scenario", scenario, "--scale", str(scale), *(f"--set={s}" for s in settings)]
    return f"VESK_SIM_ARGS={' '.join(args)}\n"


def parse_requests(text: str) -> list[dict]:
    """The simulator's record of requests, one JSON object a line."""
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def in_order(text: str, *needles: str) -> bool:
    """Whether the needles appear in `text` one after another."""
    at = 0
    for needle in needles:
        at = text.find(needle, at)
        if at < 0:
            return False
        at += len(needle)
    return True
