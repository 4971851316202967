"""Sets up the device's view of the machine and runs the program in it. Runs as root inside
`unshare --mount --net --uts --propagation private`, started by harness.py; everything it
mounts vanishes with the namespace, and the host's files are never written:

- loopback up, the fixture's host name;
- a tmpfs on /run (the simulator's socket goes to /run/snapd.socket);
- directories that need files added or removed (/usr/bin, /usr/sbin, /dev, /etc, ...) get
  an overlay whose upper layer lives on that tmpfs; a file that already exists is covered
  by a bind mount instead; mounts below an overlaid directory are bound back on top;
- tmpfs on /sys/class and /sys/firmware, filled from the fixture tree;
- /proc/cpuinfo and boot_id covered by bind mounts; when the fixture has a device tree and
  the kernel has none, /proc becomes a tmpfs of links into the real procfs (mounted
  elsewhere) plus the fixture's entries, and the program's own /proc/<pid> link is made
  before it starts;
- the state directory (/var/lib/snapd) bound from a directory of the test;
- when asked, a directory of the test bound on /run/systemd/journal, where the test serves
  the journal's socket (a socket the test binds again there is seen at once);
- /dev/console bound to the test's pseudo-terminal (or left out, or a plain file);
- when asked, links that only the program sees, made in a mount namespace of its own inside
  this one (a library's name leading to a stand-in, which the simulator must not load).

Then it starts the simulator (or, with "snapd": "real", Debian's snapd socket-activated on
/run/snapd.socket, as tests/snapd/run-in-snapd-ns does), waits until it is ready, starts the
program and reports on
the control descriptor, one JSON object a line: ready, started (with the pid), exited (with
the wait status), or error.

    nsinit.py CONFIG.json     run as configured
    nsinit.py --check         only try the mounts the harness needs; exit 0 when they work
"""

import ctypes
import fcntl
import json
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

MS_RDONLY = 1
MS_REMOUNT = 32
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
CLONE_NEWNS = 0x00020000
WORK = "/run/.vesk-ns"

_libc = ctypes.CDLL(None, use_errno=True)


def mount(source, target, fstype=None, flags=0, data=None):
    def enc(text):
        return text.encode() if text is not None else None

    if _libc.mount(enc(source), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(data)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {source} on {target} ({fstype or 'bind'}): {os.strerror(err)}")


def submounts(path: str) -> list[str]:
    """Mount points strictly below `path`, outermost first, without those below another."""
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point.startswith(path.rstrip("/") + "/"):
                found.append(point)
    found.sort(key=len)
    top = []
    for point in found:
        if not any(point.startswith(t + "/") or point == t for t in top):
            top.append(point)
    return top


class Root:
    """The namespace's file system, made privately writable where needed."""

    def __init__(self):
        self.owned: list[str] = []  # directories whose whole subtree is ours to write
        self.foreign: set[str] = set()  # mounts bound back below an owned directory
        self.layers = 0

    def tmpfs(self, path: str, options: str = "mode=755") -> None:
        mount("tmpfs", path, "tmpfs", 0, options)
        self.owned.append(path)

    def is_owned(self, path: str) -> bool:
        for root in self.owned:
            if path == root or path.startswith(root.rstrip("/") + "/"):
                inside = path[len(root):].strip("/").split("/") if path != root else []
                walked = root
                for part in inside:
                    walked = os.path.join(walked, part)
                    if walked in self.foreign:
                        return False
                return True
        return False

    def overlay(self, path: str) -> None:
        """Puts a private writable layer over the directory `path`."""
        keep = {point: os.open(point, os.O_PATH | os.O_NOFOLLOW) for point in submounts(path)}
        self.layers += 1
        layer = f"{WORK}/layers/{self.layers}"
        os.makedirs(layer + "/upper")
        os.makedirs(layer + "/work")
        mount("overlay", path, "overlay", 0, f"lowerdir={path},upperdir={layer}/upper,workdir={layer}/work")
        for point, fd in keep.items():
            if os.path.lexists(point):
                mount(f"/proc/self/fd/{fd}", point, None, MS_BIND | MS_REC)
                self.foreign.add(point)
            os.close(fd)
        self.owned.append(path)

    def writable_dir(self, path: str) -> None:
        """Makes `path` an existing directory whose entries can be changed privately."""
        path = os.path.realpath(path)
        if self.is_owned(path) and os.path.isdir(path):
            return
        if not os.path.isdir(path):
            self.writable_dir(os.path.dirname(path))
            os.mkdir(path)
            return
        self.overlay(path)

    def place(self, path: str, source: str) -> None:
        """Makes `path` show the host file `source`, by a bind mount over it."""
        target = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        if not (os.path.lexists(target) and not os.path.islink(target) and not os.path.isdir(target)):
            self.writable_dir(os.path.dirname(target))
            if os.path.lexists(target):
                self.unlink(target)
            open(target, "w").close()
        mount(source, target, None, MS_BIND)

    def remove(self, path: str) -> None:
        target = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        if not os.path.lexists(target):
            return
        if target.startswith("/proc/"):
            raise RuntimeError(f"cannot remove {target} from procfs")
        self.writable_dir(os.path.dirname(target))
        self.unlink(target)

    def link(self, path: str, target: str) -> None:
        self.writable_dir(os.path.dirname(path))
        if os.path.lexists(path):
            self.unlink(path)
        os.symlink(target, path)

    @staticmethod
    def unlink(path: str) -> None:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def loopback_up() -> None:
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


class ProcShim:
    """A tmpfs over /proc: links to the real procfs (mounted at a side path) for every
    entry but the fixture's own, and the numbered entries made one by one on demand."""

    REAL = WORK + "/proc"

    def __init__(self, root: Root, own: list[str]):
        os.makedirs(self.REAL)
        mount("/proc", self.REAL, None, MS_BIND | MS_REC)
        root.tmpfs("/proc")
        for name in os.listdir(self.REAL):
            if not name.isdigit() and name not in own:
                os.symlink(f"{self.REAL}/{name}", f"/proc/{name}")

    def add_pid(self, pid: int) -> None:
        os.symlink(f"{self.REAL}/{pid}", f"/proc/{pid}")


def setup_device(root: Root, tree: str, absent: list[str]) -> ProcShim | None:
    for directory in ("/sys/class", "/sys/firmware"):
        root.tmpfs(directory)
        source = os.path.join(tree, directory.lstrip("/"))
        for name in os.listdir(source):
            src, dst = os.path.join(source, name), os.path.join(directory, name)
            if os.path.isdir(src) and not os.path.islink(src):
                shutil.copytree(src, dst, symlinks=True)
            else:
                shutil.copy2(src, dst, follow_symlinks=False)
    shim = None
    proc_tree = os.path.join(tree, "proc")
    own = os.listdir(proc_tree)
    if "device-tree" in own and not os.path.lexists("/proc/device-tree"):
        shim = ProcShim(root, [n for n in own if n != "sys"])
        os.symlink(os.readlink(os.path.join(proc_tree, "device-tree")), "/proc/device-tree")
    for top in ("proc", "etc", "dev"):
        base = os.path.join(tree, top)
        for directory, _, names in os.walk(base):
            for name in names:
                src = os.path.join(directory, name)
                if os.path.islink(src):
                    continue  # /proc/device-tree: handled above, or already the kernel's own
                root.place("/" + os.path.relpath(src, tree), src)
    for path in absent:
        if path.startswith("/proc/"):
            if os.path.exists(path):
                raise RuntimeError(f"{path} exists on this kernel and cannot be hidden")
        elif not path.startswith("/sys/"):
            root.remove(path)
    return shim


def setup(root: Root, cfg: dict) -> ProcShim | None:
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    loopback_up()
    if cfg.get("journal_queue"):
        with open("/proc/sys/net/unix/max_dgram_qlen", "w") as f:
            f.write(str(cfg["journal_queue"]))
    socket.sethostname(cfg["os_hostname"])
    root.tmpfs("/run")
    os.makedirs(WORK)
    state = cfg["state_path"]
    if not os.path.isdir(state):
        root.writable_dir(state)
    mount(cfg["state_dir"], state, None, MS_BIND)
    if cfg["state_readonly"]:
        mount(None, state, None, MS_BIND | MS_REMOUNT | MS_RDONLY)
    if cfg.get("journal_dir"):
        os.makedirs("/run/systemd/journal")
        mount(cfg["journal_dir"], "/run/systemd/journal", None, MS_BIND)
    shim = setup_device(root, cfg["tree"], cfg["absent"])
    for path in cfg["remove"]:
        root.remove(path)
    for path, source in cfg["files"].items():
        root.place(path, source)
    for path, target in cfg["links"].items():
        root.link(path, target)
    console = cfg["console"]
    if console["mode"] == "absent":
        root.remove("/dev/console")
    else:
        root.place("/dev/console", console["path"])
    return shim


def start_sim(cfg: dict) -> tuple[subprocess.Popen, dict]:
    read_fd, write_fd = os.pipe()
    sim = cfg["sim"]
    argv = [sys.executable, sim["script"], "--socket", "/run/snapd.socket", "--record", sim["record"],
            "--ready-fd", str(write_fd), *sim["args"]]
    with open(sim["log"], "ab") as log:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=[write_fd])
    os.close(write_fd)
    with os.fdopen(read_fd) as ready:
        line = ready.readline()
    if not line:
        proc.wait(5)
        raise RuntimeError(f"simulator ended before it was ready (status {proc.returncode}); see {sim['log']}")
    return proc, json.loads(line)


REAL_SNAPD = "/usr/lib/snapd/snapd"
REAL_SNAPD_READY_SECONDS = 60


def _snapd_get(path: str) -> tuple[int, dict]:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        s.connect("/run/snapd.socket")
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), json.loads(body)


def start_real_snapd(cfg: dict) -> tuple[subprocess.Popen, dict]:
    """Debian's snapd, socket-activated on /run/snapd.socket, starting from the (empty) state
    directory; ready once it answers and has seeded. It has no serial and none of the
    /v2/vesk/ endpoints, and nothing records the requests."""
    env = {**os.environ, "SNAPD_STANDBY_WAIT": "1h"}
    argv = [shutil.which("systemd-socket-activate") or "systemd-socket-activate",
            "-l", "/run/snapd.socket", "-l", "/run/snapd-snap.socket", REAL_SNAPD]
    with open(cfg["sim"]["log"], "ab") as log:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
    deadline = time.monotonic() + REAL_SNAPD_READY_SECONDS
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"snapd ended before it was ready (status {proc.returncode})")
        try:
            if _snapd_get("/v2/system-info")[0] == 200 and _snapd_get("/v2/debug?aspect=seeding")[1]["result"]["seeded"]:
                return proc, {"socket": "/run/snapd.socket", "store_url": "", "scenario": "real-snapd"}
        except (OSError, ValueError, KeyError, IndexError, TypeError):
            pass
        time.sleep(0.1)
    proc.kill()
    proc.wait()
    raise RuntimeError(f"snapd did not answer and seed within {REAL_SNAPD_READY_SECONDS}s")


def own_view(root: Root, links: dict[str, str]) -> None:
    """Gives the calling process a mount namespace of its own, inside the run's, where `links`
    are made: what only the program sees, such as a library's name leading to a stand-in,
    while the simulator keeps the system's."""
    if _libc.unshare(CLONE_NEWNS) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"unshare(CLONE_NEWNS): {os.strerror(err)}")
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    for path, target in links.items():
        root.link(path, target)


def spawn(argv: list[str], env: dict, fds: dict, shim: ProcShim | None, streams: str = "pipes",
          root: Root | None = None, program_links: dict[str, str] | None = None) -> int:
    """Forks the program with stdin on /dev/null and stdout/stderr on the given descriptors
    (or both on /dev/console), in a view of its own when it has `program_links`; it execs only
    after its /proc entry exists (when /proc is shimmed)."""
    gate_r, gate_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(gate_w)
            os.read(gate_r, 1)
            if program_links:
                own_view(root, program_links)
            null = os.open("/dev/null", os.O_RDONLY)
            os.dup2(null, 0)
            if streams == "console":  # as a unit whose output goes to the console has them
                console = os.open("/dev/console", os.O_WRONLY | os.O_NOCTTY)
                os.dup2(console, 1)
                os.dup2(console, 2)
            else:
                os.dup2(fds["stdout"], 1)
                os.dup2(fds["stderr"], 2)
            os.closerange(3, 65536)
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGHUP, signal.SIGPIPE):
                signal.signal(signum, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a test that ends it by a signal leaves no core
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            os.chdir("/")
            os.execve(argv[0], argv, env)
        except BaseException as err:  # noqa: BLE001 - report anything, then leave
            os.write(2, f"nsinit: cannot run {argv[0]}: {err}\n".encode())
        os._exit(127)
    os.close(gate_r)
    if shim is not None:
        shim.add_pid(pid)
    os.write(gate_w, b"x")
    os.close(gate_w)
    return pid


def check() -> int:
    root = Root()
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    root.tmpfs("/run")
    os.makedirs(WORK)
    root.overlay("/usr/bin")
    loopback_up()
    return 0


def main() -> int:
    if sys.argv[1:] == ["--check"]:
        return check()
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    fds = cfg["fds"]

    def report(**event):
        os.write(fds["control"], (json.dumps(event) + "\n").encode())

    sim = None
    try:
        root = Root()
        shim = setup(root, cfg)
        sim, ready = start_real_snapd(cfg) if cfg.get("snapd") == "real" else start_sim(cfg)
        report(event="ready", **ready)
        pid = spawn(cfg["argv"], cfg["env"], fds, shim, cfg.get("streams", "pipes"), root,
                    cfg.get("program_links"))
        os.close(fds["stdout"])
        os.close(fds["stderr"])
        report(event="started", pid=pid, time=time.time())
        _, status = os.waitpid(pid, 0)
        report(event="exited", status=status, time=time.time())
    except Exception as err:
        report(event="error", message=f"{type(err).__name__}: {err}")
        raise
    finally:
        if sim is not None:
            sim.terminate()
            try:
                sim.wait(5)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
