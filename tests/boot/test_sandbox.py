"""The provisioning unit's sandbox on the booted device: what a process under the unit's own
settings may do (a probe run by a copy of the installed unit with only its ExecStart= changed),
and the facts that the program collects in the sandbox against those it collects outside.

What the probe finds is read from outside the sandbox: the unit sends its output to the
console, which the test reads from systemd-nspawn.
"""

import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from debian_root import REGISTRATION
from device import ROOT

PROBE_SOURCE = Path(__file__).with_name("sandbox_probe.c")
PROBE_PATH = "usr/local/libexec/vesk-sandbox-probe"
PROBE_UNIT = "vesk-sandbox-probe.service"
PROBE_ROW = re.compile(r"^PROBE ([^\t\n]+)\t(allowed|denied)\t(\S+)\t([^\n]*)$", re.M)
# Unlike a device's first process, the container's has neither of these unless it is given
# them; without them the rows of module loading and the clock would be denied whatever the
# unit says, and could not fail.
CONTAINER_CAPABILITIES = "--capability=CAP_SYS_MODULE,CAP_SYS_TIME"

# What a subverted program could try, which the sandbox must refuse.
DENIED = ("write /etc", "write /usr", "write /boot", "write /var outside the token's directory",
          "load a kernel module", "mount a file system", "ptrace a process", "open a raw socket",
          "open a packet socket", "change the clock", "change the host name", "create a user namespace",
          "execute from a writable mapping", "read another process's memory")
# What the program's job needs, which the sandbox must leave, each done without an error.
NEEDED = ("write the token's directory", "write the runtime directory",
          "open the console and read its settings", "connect to snapd's socket",
          "connect to systemd's socket", "open an internet socket", "read the CPU facts",
          "read the machine id")


@pytest.fixture(scope="module")
def probe(deb) -> Path:
    """The probe, built static so that it runs in the device's root."""
    out = ROOT / "build/boot/vesk-sandbox-probe"
    out.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["gcc", "-static", "-O2", "-Wall", "-Wextra", "-Werror", "-o", out, PROBE_SOURCE],
                   check=True)
    return out


def probe_table(device, probe: Path) -> dict[str, tuple[str, str, str]]:
    """Boots the device and runs the probe under a copy of the installed unit; the table of
    rows it printed: verdict, error name, detail."""
    (device.root / PROBE_PATH).parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(probe, device.root / PROBE_PATH)
    device.unit_copy(PROBE_UNIT, f"/{PROBE_PATH}")
    device.simulate("registers", "registered=true")
    boot = device.boot(CONTAINER_CAPABILITIES)
    try:
        boot.wait_booted()
        started = boot.run("systemctl", "start", PROBE_UNIT)
        assert started.returncode == 0, started.stderr
        boot.wait_for(lambda: "PROBE-END" in boot.console(), 30, "the end of the probe's table")
        table = {m[1]: (m[2], m[3], m[4]) for m in PROBE_ROW.finditer(boot.console())}
        assert boot.poweroff() == 0
    finally:
        boot.kill()
    print("\n".join(f"{name:42} {verdict:8} {err:12} {detail}" for name, (verdict, err, detail) in table.items()))
    return table


def test_the_sandbox_refuses_what_a_subverted_program_could_try_and_leaves_its_job(device, probe):
    table = probe_table(device, probe)
    assert sorted(table) == sorted(DENIED + NEEDED)
    assert {name: table[name] for name in DENIED if table[name][0] != "denied"} == {}
    assert {name: table[name] for name in NEEDED if table[name][1] != "0"} == {}


def registration_payloads(device) -> list[dict]:
    return [json.loads(r["body"]) for r in device.requests() if r["method"] == "POST" and r["path"] == REGISTRATION]


def test_the_facts_collected_in_the_sandbox_are_those_collected_without_it(device):
    boot = device.boot()
    try:
        ended = boot.wait_unit_ended()
        assert (ended["Result"], ended["ExecMainStatus"]) == ("success", "0")
        # A fresh snapd, which holds no serial: socket activation starts one at the next request.
        boot.run("systemctl", "stop", "snapd.service")
        outside = boot.run("/usr/bin/vesk-provisioning", "basic", "--observe-interval=1s", timeout=60)
        assert outside.returncode == 0, outside.stdout + outside.stderr
        assert boot.poweroff() == 0
    finally:
        boot.kill()
    sandboxed, unconfined = registration_payloads(device)
    print(json.dumps(sandboxed, indent=1))
    for payload in (sandboxed, unconfined):
        del payload["collected_at"]
    assert sandboxed["hardware"]["hostname"] == "vesk-device"
    assert sandboxed == unconfined
