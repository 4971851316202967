"""An emulated 64-bit Arm board that boots the arm64 package for real: qemu's `virt` machine
with its UEFI firmware, a TPM 2.0 (swtpm), a PL011 serial console, a NIC without any path out
and a virtio disk with a Debian 12 arm64 root.

The root's base is made in two steps and cached as tests/debian_root.py describes: debootstrap
for arm64 (its second stage runs through binfmt and qemu-user-static), then Debian's kernel with
a small initramfs (only what mounts the root). Debian 12's arm64 kernel has no driver for the
TIS TPM of qemu's board (CONFIG_TCG_TIS is off), so tpm_tis.ko is built for exactly that kernel
from Debian's own linux-headers, linux-kbuild and linux-source packages of its version with the
cross compiler, and cached too. Both cache entries are named by a digest of what made them.

A test root is the base with the package (its unit as installed, nothing added to it), the
module, the simulator as snapd (socket-activated, and started at boot as a device's snapd is)
and the gettys masked, as in the nspawn test, and a probe in a unit of its own, outside the
provisioning unit's sandbox: it waits for the unit's run to end, records how the run ended and
the board's facts, read from the kernel at that boot, then powers the board off. A board's disk
is made from the root with `mkfs.ext4 -d`; debugfs reads results back and edits files between
boots. Nothing leaves qemu: the NIC sits alone on a hub of its own, and the simulator's store
listens on the board's loopback.

The firmware loads the kernel that qemu is given (-kernel) as an EFI image, so with Secure Boot
on it verifies the kernel's signature before it starts it. A Secure Boot board's variables are
Debian's with a test key in PK, KEK and db; the root has Debian's kernel signed with that key
and a copy without any signature, and the TPM module is signed with it too: under Secure Boot
the kernel locks itself down and loads only signed modules.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from debian_root import (INCLUDE, MIRROR, RECORD, ROOT, UNIT, RootError, add_simulator, cached, debootstrap,
                         digest, in_root, install_debs, mask_gettys, parse_requests, remove_tree, sim_env, wait_for)

ARCH = "arm64"
# udev loads the TPM driver (and what else the board's devices need) when their devices appear.
BOARD_INCLUDE = (*INCLUDE, "udev")
KERNEL_PACKAGE = "linux-image-arm64"
# What the initramfs needs to mount the root; MODULES=list keeps everything else out of it.
INITRAMFS_MODULES = ("virtio_mmio", "virtio_blk", "ext4", "crc32c_generic")
FIRMWARE_CODE = Path("/usr/share/AAVMF/AAVMF_CODE.fd")
FIRMWARE_VARS = Path("/usr/share/AAVMF/AAVMF_VARS.fd")
# The same firmware's variables with Secure Boot on: Debian's test key in PK, KEK and db. The key
# and its certificate come with the firmware, the key under a pass phrase that Debian publishes.
SECURE_BOOT_VARS = Path("/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd")
TEST_KEY = Path("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key")
# Its pass phrase is a setting, Debian's published one unless VESK_BOARD_TEST_KEY_PASS says
# otherwise, and reaches openssl through its environment, never its command line.
TEST_KEY_PASS_VARIABLE = "VESK_BOARD_TEST_KEY_PASS"
TEST_KEY_PASS = os.environ.get(TEST_KEY_PASS_VARIABLE, "snakeoil")
TEST_CERT = Path("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem")
# The kernels that a Secure Boot board can be given, in directories of the root's /boot.
SIGNED = "signed"
UNSIGNED = "unsigned"
KERNEL_ARGS = "root=/dev/vda rw console=ttyAMA0"
MAC = "52:54:00:5e:4b:01"
HOSTNAME = "vesk-board"
SMBIOS = (("type=1", "manufacturer=Vesk Test", "product=Vesk Emulated Board"),
          ("type=2", "manufacturer=Vesk Test", "product=virt-board-7"))
REPORT = "var/lib/vesk-board/report"
JOURNAL = "var/lib/vesk-board/journal"
TOKEN_MARK = "vesk-board: claiming token copied"

PROBE_UNIT = "vesk-board-probe.service"
PROBE = f"""#!/bin/sh
# Test probe, outside the provisioning unit: waits for the unit's run to end, records how it
# ended and what the board has, read from the kernel now, then powers the board off unless it is
# already going down.
unit={UNIT}
dir=/var/lib/vesk-board
mkdir -p "$dir"
exec >"$dir/probe.log" 2>&1
# A root that masks the unit (the registered check's benchmark) has nothing for the probe.
[ "$(systemctl show -P LoadState "$unit")" = loaded ] || exit 0
# Ended: inactive after a success, failed, or waiting to be started again after a failure.
while :; do
  case "$(systemctl show -p ActiveState -p SubState "$unit")" in
    *ActiveState=inactive*|*ActiveState=failed*|*SubState=auto-restart*) break ;;
  esac
  sleep 0.3
done
first() {{ [ -r "$1" ] && head -c 4096 "$1" | tr -d '\\n'; }}
{{
  echo "result=$(systemctl show -P Result "$unit")"
  case "$(systemctl show -P ExecMainCode "$unit")" in
    1) echo "exit_code=exited" ;; 2) echo "exit_code=killed" ;; 3) echo "exit_code=dumped" ;;
    *) echo "exit_code=" ;;
  esac
  echo "exit_status=$(systemctl show -P ExecMainStatus "$unit")"
  echo "compatible=$(tr '\\0' '\\n' </proc/device-tree/compatible | head -n 1)"
  for name in board_vendor board_name product_name; do
    echo "dmi_$name=$(first /sys/class/dmi/id/$name)"
  done
  path=
  for node in /dev/tpmrm0 /dev/tpm0; do
    if [ -e "$node" ]; then path=$node; break; fi
  done
  echo "tpm_device_path=$path"
  echo "tpm_version=$(first /sys/class/tpm/tpm0/tpm_version_major)"
  echo "tpm_modalias=$(first /sys/class/tpm/tpm0/device/modalias)"
  vars=/sys/firmware/efi/efivars
  if [ -d "$vars" ]; then echo "secure_boot_available=true"; else echo "secure_boot_available=false"; fi
  state=$(od -An -tu1 -j4 -N1 "$vars"/SecureBoot-* 2>/dev/null | tr -d ' ')
  if [ "$state" = 1 ]; then echo "secure_boot_enabled=true"; else echo "secure_boot_enabled=false"; fi
  echo "lockdown=$(first /sys/kernel/security/lockdown)"
  for nic in /sys/class/net/*; do
    [ -e "$nic/device" ] && echo "nic=${{nic##*/}} $(first "$nic/address")"
  done
  echo "machine_id=$(first /etc/machine-id)"
  echo "hostname=$(first /proc/sys/kernel/hostname)"
  echo "unit_file=$(systemctl show -P FragmentPath "$unit")"
  echo "drop_ins=$(systemctl show -P DropInPaths "$unit")"
  echo "unit_started=$(systemctl show -P ExecMainStartTimestampMonotonic "$unit")"
  echo "restarts=$(systemctl show -P NRestarts "$unit")"
}} >"$dir/report.new"
journalctl -b -o short-monotonic --no-pager >"$dir/journal"
mv "$dir/report.new" "$dir/report"
sync
# Nothing is left to stop in order: the file systems are synced and unmounted all the same.
[ "$(systemctl is-system-running)" = stopping ] || systemctl poweroff --force
"""

# The probe's own unit, outside the provisioning unit's sandbox, which stays as installed.
# Ordered after it, it starts once the program has; it reads the unit's state from systemd.
PROBE_SERVICE = f"""[Unit]
Description=Records how the provisioning run ended and the board's facts (test)
After={UNIT}

[Service]
Type=exec
ExecStart=/usr/local/sbin/vesk-board-probe

[Install]
WantedBy=multi-user.target
"""

# The watcher's copy of the token is taken before the test types the reset key: it says so on
# the console, through the kernel's log.
TOKEN_MARK_DROP_IN = f"[Service]\nExecStartPost=/bin/sh -c 'echo \"<5>{TOKEN_MARK}\" >/dev/kmsg'\n"


class BoardError(Exception):
    """The board stopped, or did not do what a test waited for in time."""


def run(*command, timeout: float = 600, **kwargs) -> subprocess.CompletedProcess:
    """Runs a command on the build machine; its failure is a RootError with its output."""
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=timeout, **kwargs)
    if result.returncode != 0:
        raise RootError(f"{' '.join(map(str, command))} failed ({result.returncode}):\n"
                        f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
    return result


def ensure_binfmt() -> None:
    """arm64 programs run through qemu-user-static, also inside a chroot."""
    misc = Path("/proc/sys/fs/binfmt_misc")
    if not (misc / "register").exists():
        run("mount", "-t", "binfmt_misc", "binfmt_misc", misc)
    if not (misc / "qemu-aarch64").exists():
        (misc / "register").write_text(Path("/usr/lib/binfmt.d/qemu-aarch64.conf").read_text().strip())


# -- the cached base root and module --------------------------------------------------------------

def base_root() -> Path:
    """The cached arm64 root with Debian's kernel and a small initramfs, made on first use."""
    key = digest(BOARD_INCLUDE, KERNEL_PACKAGE, INITRAMFS_MODULES, MIRROR)
    return cached(f"bookworm-{ARCH}-{key}", make_base_root)


def make_base_root(root: Path) -> None:
    ensure_binfmt()
    debootstrap(root, BOARD_INCLUDE, arch=ARCH)
    conf = root / "etc/initramfs-tools/conf.d"
    conf.mkdir(parents=True, exist_ok=True)
    (conf / "vesk-board").write_text("MODULES=list\n")
    listed = root / "usr/share/initramfs-tools/modules.d"
    listed.mkdir(parents=True, exist_ok=True)
    (listed / "vesk-board").write_text("".join(f"{m}\n" for m in INITRAMFS_MODULES))
    shutil.copy("/etc/resolv.conf", root / "etc/resolv.conf")
    try:
        for command in (("apt-get", "update", "-qq"),
                        ("apt-get", "install", "-y", "-qq", "--no-install-recommends", KERNEL_PACKAGE),
                        ("apt-get", "clean")):
            result = in_root(root, *command, timeout=1200)
            if result.returncode != 0:
                raise RootError(f"{' '.join(command)} in the arm64 root failed:\n"
                                f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
    finally:
        (root / "etc/resolv.conf").unlink(missing_ok=True)
    shutil.rmtree(root / "var/lib/apt/lists", ignore_errors=True)
    (root / "var/lib/apt/lists/partial").mkdir(parents=True)


def kernel(root: Path) -> tuple[str, str]:
    """The root's kernel release and its package's version."""
    [vmlinuz] = sorted((root / "boot").glob("vmlinuz-*"))
    release = vmlinuz.name.removeprefix("vmlinuz-")
    version = run("dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f=${Version}",
                  f"linux-image-{release}").stdout.strip()
    return release, version


def tpm_module(root: Path) -> Path:
    """tpm_tis.ko for the root's kernel, built on first use."""
    release, version = kernel(root)
    compiler = run("aarch64-linux-gnu-gcc-12", "--version").stdout.splitlines()[0]
    key = digest(release, version, compiler, MODULE_KBUILD)
    return cached(f"tpm_tis-{release}-{key}", lambda out: make_tpm_module(out, release, version)) / "tpm_tis.ko"


MODULE_KBUILD = "obj-m := tpm_tis.o\n"


def make_tpm_module(out: Path, release: str, version: str) -> None:
    flavour = release.rsplit("-", 1)[1]  # 6.1.0-37-arm64: "arm64"
    abi = release.removesuffix(f"-{flavour}")
    series = ".".join(release.split(".")[:2])  # 6.1
    packages = (f"linux-source-{series}", f"linux-kbuild-{series}", f"linux-headers-{abi}-common",
                f"linux-headers-{release}:{ARCH}")
    work = out / "work"
    debs = work / "debs"
    debs.mkdir(parents=True)
    wanted = [f"{p}={version}" for p in packages]
    try:
        run("apt-get", "download", "-qq", *wanted, cwd=debs)
    except RootError:
        run("apt-get", "update", "-qq")  # the lists may be older than the root's kernel
        run("apt-get", "download", "-qq", *wanted, cwd=debs)
    tree = work / "tree"
    for deb in sorted(debs.glob("*.deb")):
        run("dpkg-deb", "-x", deb, tree)
    source = tree / f"usr/src/linux-source-{series}.tar.xz"
    run("tar", "-xf", source, "-C", work, f"linux-source-{series}/drivers/char/tpm")
    module = work / f"linux-source-{series}/drivers/char/tpm"
    (module / "Kbuild").write_text(MODULE_KBUILD)
    (module / "Makefile").unlink(missing_ok=True)
    headers = tree / f"usr/src/linux-headers-{release}"
    # The headers name their common half and the kbuild tools by absolute paths.
    for makefile in (headers / "Makefile",):
        text = makefile.read_text()
        makefile.write_text(text.replace("/usr/src/", f"{tree}/usr/src/"))
    result = run("make", "-C", headers, f"M={module}", f"ARCH={ARCH}", "CROSS_COMPILE=aarch64-linux-gnu-",
                 "-j2", "modules", timeout=900)
    (out / "build.log").write_text(result.stdout + result.stderr)
    shutil.copy(module / "tpm_tis.ko", out / "tpm_tis.ko")
    shutil.rmtree(work)


def prepare_root(dest: Path, deb: Path) -> Path:
    """A test root in `dest`: the cached base with the package, the module, the simulator, the
    gettys masked and the probe."""
    base = base_root()
    module = tpm_module(base)
    release, _ = kernel(base)
    remove_tree(dest)
    dest.parent.mkdir(parents=True, exist_ok=True)
    run("cp", "-a", "--reflink=auto", base, dest)
    ensure_binfmt()
    install_debs(dest, [deb])
    add_simulator(dest, HOSTNAME)
    # The board's Python is the build machine's version: compiled here, the simulator starts
    # without compiling itself under emulation at every boot.
    run("/usr/bin/python3", "-m", "compileall", "-q", dest / "opt/vesk-sim")
    updates = dest / f"lib/modules/{release}/updates"
    updates.mkdir(parents=True, exist_ok=True)
    shutil.copy(module, updates / "tpm_tis.ko")
    run("depmod", "-b", dest, release)
    mask_gettys(dest)
    units = dest / "etc/systemd/system"
    probe = dest / "usr/local/sbin/vesk-board-probe"
    probe.write_text(PROBE)
    probe.chmod(0o755)
    (units / "vesk-token-watch.service.d").mkdir(exist_ok=True)
    (units / "vesk-token-watch.service.d/vesk-board.conf").write_text(TOKEN_MARK_DROP_IN)
    (units / PROBE_UNIT).write_text(PROBE_SERVICE)
    wants = units / "multi-user.target.wants"
    wants.mkdir(exist_ok=True)
    (wants / PROBE_UNIT).symlink_to(f"/etc/systemd/system/{PROBE_UNIT}")
    # snapd starts at boot, as the real package's snapd.service does on a device.
    (wants / "snapd.service").symlink_to("/etc/systemd/system/snapd.service")
    sign_for_secure_boot(dest, release, dest.parent / f"{dest.name}-key")
    return dest


def sign_for_secure_boot(root: Path, release: str, scratch: Path) -> None:
    """What a Secure Boot board with the test key in db runs: the kernel signed with that key
    (and the kernel without any signature, which its firmware must refuse), and the TPM module
    signed with it too, as a kernel locked down by Secure Boot loads only signed modules (the
    keys in db are among those it takes)."""
    boot = root / "boot"
    debian = boot / f"vmlinuz-{release}"
    unsigned, signed = (boot / variant / debian.name for variant in (UNSIGNED, SIGNED))
    for kernel in (unsigned, signed):
        kernel.parent.mkdir(exist_ok=True)
    shutil.copy(debian, unsigned)
    run("sbattach", "--remove", unsigned)  # Debian's own signature
    remove_tree(scratch)
    scratch.mkdir(mode=0o700, parents=True)
    key = scratch / "key.pem"
    try:
        run("openssl", "pkey", "-in", TEST_KEY, "-passin", f"env:{TEST_KEY_PASS_VARIABLE}", "-out", key,
            env={**os.environ, TEST_KEY_PASS_VARIABLE: TEST_KEY_PASS})
        run("sbsign", "--key", key, "--cert", TEST_CERT, "--output", signed, unsigned)
        sign_module(root / f"lib/modules/{release}/updates/tpm_tis.ko", key, TEST_CERT, scratch)
    finally:
        remove_tree(scratch)


MODULE_SIGNATURE_MAGIC = b"~Module signature appended~\n"
PKEY_ID_PKCS7 = 2


def sign_module(module: Path, key: Path, cert: Path, scratch: Path) -> None:
    """Appends a signature to a kernel module as the kernel's scripts/sign-file does: a detached
    PKCS#7 signature of the module (SHA-256, no certificates, no attributes), then struct
    module_signature (only the id type and the signature's length set), then the magic."""
    data = module.read_bytes()
    if data.endswith(MODULE_SIGNATURE_MAGIC):
        raise RootError(f"{module} is signed already")
    signature = scratch / "module.p7s"
    run("openssl", "cms", "-sign", "-binary", "-noattr", "-nocerts", "-nosmimecap", "-md", "sha256",
        "-outform", "DER", "-signer", cert, "-inkey", key, "-in", module, "-out", signature)
    pkcs7 = signature.read_bytes()
    trailer = bytes([0, 0, PKEY_ID_PKCS7, 0, 0, 0, 0, 0]) + len(pkcs7).to_bytes(4, "big")
    module.write_bytes(data + pkcs7 + trailer + MODULE_SIGNATURE_MAGIC)


# -- a board: its disk, firmware variables and TPM state ---------------------------------------------

class Board:
    """One board under `path`, its disk made from `root`. A board with `secure_boot` has the
    test key in its firmware's variables, Secure Boot on, and boots the kernel signed with it."""

    def __init__(self, path: Path, root: Path, secure_boot: bool = False, size: str = "2G"):
        self.path = path
        shutil.rmtree(path, ignore_errors=True)
        path.mkdir(parents=True)
        self.root = root
        self.disk = path / "disk.img"
        run("mkfs.ext4", "-q", "-F", "-L", "root", "-d", root, self.disk, size)
        shutil.copy(SECURE_BOOT_VARS if secure_boot else FIRMWARE_VARS, path / "vars.fd")
        (path / "tpm").mkdir()
        self.release, _ = kernel(root)
        self.kernel = self.kernel_file(SIGNED if secure_boot else None)
        self.boots = 0

    def kernel_file(self, variant: str | None) -> Path:
        """Debian's kernel, or its SIGNED or UNSIGNED copy (see sign_for_secure_boot)."""
        return self.root / "boot" / (variant or "") / f"vmlinuz-{self.release}"

    # Files on the disk, between boots.
    def read(self, path: str) -> str | None:
        """The text of the disk's file `path` (relative to /), None when there is none."""
        with tempfile.TemporaryDirectory(dir=self.path) as scratch:
            out = Path(scratch) / "out"
            subprocess.run(["debugfs", "-R", f"dump /{path} {out}", self.disk], capture_output=True, check=True)
            return out.read_text() if out.exists() else None

    def journal(self, *options: str) -> str:
        """The board's persistent journal (every boot so far), read on the build machine."""
        with tempfile.TemporaryDirectory(dir=self.path) as scratch:
            subprocess.run(["debugfs", "-R", f"rdump /var/log/journal {scratch}", self.disk], capture_output=True,
                           check=True)
            return run("journalctl", f"--directory={scratch}/journal", "--no-pager", *options).stdout

    def write(self, path: str, text: str) -> None:
        with tempfile.TemporaryDirectory(dir=self.path) as scratch:
            source = Path(scratch) / "in"
            source.write_text(text)
            source.chmod(0o644)
            self.debugfs(f"rm /{path}", f"write {source} /{path}")

    def remove_file(self, path: str) -> None:
        self.debugfs(f"rm /{path}")

    def debugfs(self, *requests: str) -> None:
        subprocess.run(["debugfs", "-w", "-f", "-", self.disk], input="\n".join(requests) + "\n",
                       capture_output=True, text=True, check=True)

    def unit(self, name: str, text: str, wanted_by: str) -> None:
        """Adds a unit and enables it."""
        self.write(f"etc/systemd/system/{name}", text)
        self.debugfs(f"symlink /etc/systemd/system/{wanted_by}.wants/{name} /etc/systemd/system/{name}")

    def drop_in(self, name: str, text: str) -> None:
        """Writes a drop-in of the provisioning unit."""
        self.debugfs(f"mkdir /etc/systemd/system/{UNIT}.d")
        self.write(f"etc/systemd/system/{UNIT}.d/{name}.conf", text)

    def simulate(self, scenario: str, *settings: str, scale: float = 0.3) -> None:
        """What the simulated snapd does at the next boot, and forgets its recorded requests."""
        self.write("etc/vesk-sim.env", sim_env(scenario, *settings, scale=scale))
        self.remove_file(RECORD)
        self.remove_file(REPORT)

    def requests(self) -> list[dict]:
        return parse_requests(self.read(RECORD) or "")

    def report(self) -> dict[str, str | list[str]]:
        """What the probe recorded at the last run's end: one value a key, a list for the NICs."""
        text = self.read(REPORT)
        if text is None:
            raise BoardError("the probe wrote no report")
        report: dict = {"nic": []}
        for line in text.splitlines():
            key, _, value = line.partition("=")
            if key == "nic":
                report["nic"].append(value)
            else:
                report[key] = value
        return report

    def boot(self, kernel: Path | None = None) -> "Boot":
        """Boots the board's kernel, or `kernel`: the firmware loads it (-kernel) and, with Secure
        Boot on, verifies its signature before it starts it."""
        return Boot(self, kernel or self.kernel)


class Boot:
    """One boot of a board, from qemu's start to its exit (a power-off or a reboot: qemu runs
    with -no-reboot). The serial console is qemu's standard input and output."""

    def __init__(self, board: Board, kernel: Path):
        board.boots += 1
        self.log = board.path / f"console-{board.boots}.log"
        self.started = time.monotonic()
        self._console = bytearray()
        self._arrivals: list[tuple[int, float]] = []  # (console length, time) after each read
        self._lock = threading.Lock()
        self.ended: float | None = None
        socket = board.path / "swtpm.sock"
        socket.unlink(missing_ok=True)
        # Both run in the board's directory: a unix socket path is short there.
        self.tpm = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", "dir=tpm", "--ctrl", "type=unixio,path=swtpm.sock",
             "--terminate"],
            cwd=board.path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        deadline = time.monotonic() + 10
        while not socket.exists():
            if self.tpm.poll() is not None or time.monotonic() > deadline:
                self.tpm.kill()
                raise BoardError(f"swtpm did not start: {self.tpm.stderr.read().decode(errors='replace')}")
            time.sleep(0.05)
        boot_dir = board.root / "boot"
        command = [
            # Without ACPI tables from qemu the firmware hands Linux the board's device tree.
            "qemu-system-aarch64", "-M", "virt,acpi=off", "-cpu", "max,pauth-impdef=on", "-smp", "2", "-m", "1024",
            "-no-reboot", "-nodefaults", "-display", "none", "-monitor", "none",
            "-drive", f"if=pflash,format=raw,readonly=on,file={FIRMWARE_CODE}",
            "-drive", "if=pflash,format=raw,file=vars.fd",
            "-kernel", str(kernel),
            "-initrd", str(boot_dir / f"initrd.img-{board.release}"),
            "-append", KERNEL_ARGS,
            "-drive", "if=none,format=raw,file=disk.img,id=disk", "-device", "virtio-blk-device,drive=disk",
            # A NIC alone on a hub: no user-mode networking, no forwarding, nothing leaves qemu.
            "-netdev", "hubport,id=n0,hubid=0", "-device", f"virtio-net-device,netdev=n0,mac={MAC}",
            "-chardev", "socket,id=tpm,path=swtpm.sock", "-tpmdev", "emulator,id=tpm0,chardev=tpm",
            "-device", "tpm-tis-device,tpmdev=tpm0",
            "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
        ]
        for fields in SMBIOS:
            command += ["-smbios", ",".join(fields)]
        self.proc = subprocess.Popen(command, cwd=board.path, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        while chunk := os.read(self.proc.stdout.fileno(), 65536):
            with self._lock:
                self._console += chunk
                self._arrivals.append((len(self._console), time.monotonic()))

    def console(self) -> str:
        """Everything the serial console showed so far, line ends normalised."""
        with self._lock:
            return self._console.decode("utf-8", "replace").replace("\r\n", "\n")

    def seen_at(self, needle: str) -> float | None:
        """Seconds from qemu's start to the read that brought the console's first `needle`."""
        raw = needle.encode()
        with self._lock:
            at = self._console.find(raw)
            if at < 0:
                return None
            end = at + len(raw)
            return next(when - self.started for length, when in self._arrivals if length >= end)

    def type(self, keys: bytes) -> None:
        """Types bytes on the serial line (ESC r is Alt+R)."""
        self.proc.stdin.write(keys)
        self.proc.stdin.flush()

    def wait_for(self, condition, timeout: float, what: str):
        return wait_for(condition, timeout, what, self.proc, self.console, BoardError, "qemu ended")

    def wait_console(self, text: str, timeout: float = 120) -> None:
        self.wait_for(lambda: text in self.console(), timeout, repr(text))

    def wait_exit(self, timeout: float = 180) -> int:
        """Waits for qemu to end (the board powered off or rebooted); returns its status."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise BoardError(f"qemu still running after {timeout}s\n--- console ---\n{self.console()[-4000:]}")
        finally:
            self.kill()
        return status

    def kill(self) -> None:
        """Ends qemu and the TPM at once, whatever they are doing."""
        for proc in (self.proc, self.tpm):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(30)
        if self.ended is None:
            self.ended = time.monotonic() - self.started
        self._reader.join(5)
        with self._lock:
            self.log.write_bytes(bytes(self._console))
        for stream in (self.proc.stdin, self.proc.stdout, self.tpm.stderr):
            try:
                stream.close()
            except OSError:
                pass

    def milestones(self, program_line: str | None, done: str | None) -> str:
        """The boot's milestones in seconds from qemu's start, for the test's output."""
        marks = [("kernel", self.seen_at("Booting Linux on physical CPU")),
                 ("systemd", self.seen_at("systemd[1]:"))]
        if program_line:
            marks.append(("program", self.seen_at(program_line)))
        if done:
            marks.append(("DONE", self.seen_at(done)))
        marks.append(("qemu exit", self.ended))
        return " -> ".join(f"{name} {at:.1f}s" if at is not None else f"{name} -" for name, at in marks)

