"""Stand-in for the provisioning program in the harness's own tests. Each argument is a
command, run in order; each prints what it saw as "key=value" lines on stdout."""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import termios
import tty

PAYLOAD = b'{"hardware":{"machine_id":"x"},"collected_at":"2026-01-31T08:15:00Z"}'


def say(key, value):
    print(f"{key}={value}", flush=True)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as err:
        return f"<{err.strerror}>".encode()


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost")
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.unix_path)


def facts():
    model = [l for l in read("/proc/cpuinfo").decode().splitlines() if l.startswith("Model")]
    say("model", model[0].split(":", 1)[1].strip() if model else "")
    say("hostname_file", read("/etc/hostname").decode().strip())
    say("uts_hostname", socket.gethostname())
    say("machine_id", read("/etc/machine-id").decode().strip())
    say("boot_id", read("/proc/sys/kernel/random/boot_id").decode().strip())
    say("compatible", read("/proc/device-tree/compatible").split(b"\0")[0].decode())
    say("dmi_vendor", read("/sys/class/dmi/id/board_vendor").decode().strip())
    say("tpm", ",".join(p for p in ("/dev/tpmrm0", "/dev/tpm0") if os.path.exists(p)))
    say("tpm_link", os.readlink("/sys/class/tpm/tpm0/device") if os.path.lexists("/sys/class/tpm/tpm0/device") else "")
    say("secureboot", read("/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c").hex())
    try:
        names = sorted(os.listdir("/sys/class/net"))
    except OSError as err:
        names = [f"<{err.strerror}>"]
    say("net", ",".join(n + ("+dev" if os.path.exists(f"/sys/class/net/{n}/device") else "") for n in names))
    say("self_exe_via_proc", os.readlink(f"/proc/{os.getpid()}/exe"))


def snapd():
    conn = UnixConnection("/run/snapd.socket")
    conn.request("GET", "/v2/system-info")
    say("system_info", json.loads(conn.getresponse().read())["result"]["version"])
    conn.request("POST", "/v2/vesk/provisioning/registration-data", body=PAYLOAD,
                 headers={"Content-Type": "application/json"})
    response = conn.getresponse()
    response.read()
    say("post_status", response.status)
    conn.request("GET", "/v2/vesk/appstore-url")
    url = json.loads(conn.getresponse().read())["result"]["url"]
    store = http.client.HTTPConnection(url.removeprefix("http://"), timeout=5)
    store.request("HEAD", "/")
    say("store_probe", store.getresponse().status)


def console():
    try:
        fd = os.open("/dev/console", os.O_WRONLY | os.O_NOCTTY)
    except OSError as err:
        say("console", err.strerror)
        return
    os.write(fd, b"\n+--banner--+\n")
    say("console", "a terminal" if os.isatty(fd) else "not a terminal")
    os.close(fd)


def keys():
    fd = os.open("/dev/console", os.O_RDWR | os.O_NOCTTY)
    saved = termios.tcgetattr(fd)
    tty.setraw(fd)
    say("console_mode", "raw")
    seen = b""
    while not seen.endswith(b"\x1br"):
        seen += os.read(fd, 16)
    termios.tcsetattr(fd, termios.TCSANOW, saved)
    os.close(fd)
    say("reset_key", "seen")


def reboot():
    for path in ("/usr/bin/systemctl", "/bin/systemctl", "/sbin/reboot"):
        argv = [path] if path.endswith("reboot") else [path, "reboot"]
        try:
            status = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode
        except OSError as err:
            status = err.strerror
        say(f"ran {path}", status)


def wait_int():
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])
    say("waiting", "SIGINT")
    signal.sigwait([signal.SIGINT])
    say("interrupted", "yes")


def state():
    say("token", read("/var/lib/snapd/claiming-token").decode())
    try:
        with open("/var/lib/snapd/written", "w") as f:
            f.write("by the program")
        say("write", "ok")
    except OSError as err:
        say("write", err.strerror)


def hang():
    child = subprocess.Popen(["/usr/bin/sleep", "600"])
    say("child", child.pid)
    child.wait()


for command in sys.argv[1:]:
    globals()[command.replace("-", "_")]()
