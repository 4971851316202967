"""The package on a device that boots: the amd64 package installed into a Debian 12 root,
booted by systemd-nspawn, with the simulator as snapd (see device.py).

VESK_PACKAGE_DIRS names the directories with the .deb files (default build/release/packages).
"""

import os
import re
import shutil
import subprocess
import time
from pathlib import Path

from debian_root import BANNER_TITLE, DONE_REGISTERED, REGISTRATION, TOKEN, TOKEN_FILE, TOKEN_SEEN, in_order
from device import UNIT


def test_basic_flow_at_boot_then_a_silent_boot_once_registered(device):
    boot = device.boot()
    try:
        ended = boot.wait_unit_ended()
        assert (ended["Result"], ended["ExecMainStatus"], ended["NRestarts"]) == ("success", "0", "0")
        boot.wait_for(lambda: DONE_REGISTERED.search(boot.console()), 10, "the DONE line on the console")
        console = boot.console()
        assert in_order(console, BANNER_TITLE, "START flow=basic", "Snapd has installed initial applications",
                        "Provisioning complete", "DONE flow=basic"), console
        # The person reading the logs later sees the same run.
        journal = boot.journal("--output=cat")
        assert in_order(journal, "START flow=basic",
                        "Snapd has installed initial applications", "Provisioning complete",
                        "DONE flow=basic"), journal
        print("--- journal ---\n" + boot.journal("--output=short-monotonic"))
        # snapd was there first: its socket was listening before the program started.
        socket = boot.run("systemctl", "show", "snapd.socket", "--property=ActiveEnterTimestampMonotonic")
        started = boot.unit("ExecMainStartTimestampMonotonic")["ExecMainStartTimestampMonotonic"]
        assert 0 < int(socket.stdout.split("=")[1]) < int(started)
        first_boot = boot.elapsed
        assert boot.poweroff() == 0
    finally:
        boot.kill()

    device.simulate("registers", "registered=true")
    boot = device.boot()
    try:
        ended = boot.wait_unit_ended()
        assert (ended["Result"], ended["ExecMainStatus"]) == ("success", "0")
        boot.wait_booted()
        assert BANNER_TITLE not in boot.console() and "START " not in boot.console()
        assert [(r["method"], r["path"]) for r in device.requests()] == [("GET", "/v2/model/serial")]
        assert boot.poweroff() == 0
    finally:
        boot.kill()
    print(f"first boot to poweroff {first_boot:.1f}s, registered boot {boot.elapsed:.1f}s")


def test_claiming_token_expiry_cleans_up_reboots_and_shows_a_new_token(device):
    device.drop_in("flow", "[Service]\nEnvironment=VESK_PROVISIONING_FLOW=claiming-token\n"
                           'Environment="VESK_PROVISIONING_ARGS=--poll-interval=1s"\n')
    device.simulate("registers", "claim_outcome=expired", "claim_polls=1")
    boot = device.boot()
    try:
        first = boot.wait_for(lambda: TOKEN.search(boot.console()), 60, "a token banner").group(1)
        boot.wait_console("Rebooting in 1...", 60)
        # Whoever reads the token first can claim the device: it stays off the journal.
        journal = boot.journal("--output=cat")
        assert "Enter this token" not in journal and first not in journal
        assert in_order(journal, "START flow=claiming-token", "Cleaning up and rebooting"), journal
        # The reboot ends the container: nspawn exits when its systemd asks for a reboot.
        counted_down = boot.elapsed
        assert boot.wait_exit(90) == 133  # nspawn's status for a container that rebooted
        print(f"countdown done at {counted_down:.1f}s, container ended at {boot.elapsed:.1f}s")
        assert in_order(boot.console(), first, "Cleaning up and rebooting", "Rebooting in 5...")
        # The token shown was on disk (a copy was taken when the file appeared), and the
        # cleanup removed it.
        seen = device.root / TOKEN_SEEN
        assert seen.exists(), "the token file was never written"
        assert seen.read_text().strip() == first
        assert not (device.root / TOKEN_FILE).exists()
        forgets = [r for r in device.requests() if '"forget"' in (r["body"] or "")]
        assert len(forgets) == 1, device.requests()
    finally:
        boot.kill()

    device.simulate("registers", "claim_outcome=pending")
    boot = device.boot()
    try:
        second = boot.wait_for(lambda: TOKEN.search(boot.console()), 60, "a token banner").group(1)
        assert second != first
        assert boot.poweroff() == 0
    finally:
        boot.kill()


def test_alt_r_on_the_console_forgets_the_payload_removes_the_token_and_reboots(device):
    device.drop_in("flow", "[Service]\nEnvironment=VESK_PROVISIONING_FLOW=claiming-token\n")
    device.simulate("registers", "claim_outcome=pending")
    boot = device.boot(keys=True)
    try:
        token = boot.wait_for(lambda: TOKEN.search(boot.console()), 60, "a token banner").group(1)
        # The program watches the keys once it has put the console in raw mode.
        raw = lambda: "-icanon" in boot.run("stty", "-a", "-F", "/dev/console").stdout.split()
        boot.wait_for(raw, 10, "the console in raw mode")
        seen = device.root / TOKEN_SEEN
        boot.wait_for(lambda: seen.exists() and seen.read_text().strip() == token, 10,
                      "the copy of the token file")
        boot.type(b"\x1br")
        boot.wait_console("Rebooting in 1...", 30)
        assert in_order(boot.journal("--output=cat"), "Reset requested by operator (Alt+R).",
                        "Cleaning up and rebooting"), boot.journal("--output=cat")
        # nspawn ends with 133 when its container rebooted.
        assert boot.wait_exit(60) == 133
        assert not (device.root / TOKEN_FILE).exists()
        forgets = [r for r in device.requests() if '"forget"' in (r["body"] or "")]
        assert len(forgets) == 1, device.requests()
    finally:
        boot.kill()


def test_failed_runs_are_retried_after_a_pause_and_bad_flags_are_not(device):
    shipped = (device.root / "lib/systemd/system" / UNIT).read_text()
    assert "Restart=on-failure" in shipped and "RestartSec=30s" in shipped
    # The same policy with a short pause, so that the test sees two retries.
    device.drop_in("pause", "[Service]\nRestartSec=1s\n")
    device.simulate("registers", "payload_status=400")
    boot = device.boot()
    try:
        def pausing_after_two_restarts():
            props = boot.unit("NRestarts", "SubState", "ExecMainStatus")
            return int(props.get("NRestarts", 0)) >= 2 and props["SubState"] == "auto-restart" and props

        props = boot.wait_for(pausing_after_two_restarts, 60, "a pause after two restarts")
        assert props["ExecMainStatus"] == "1"
        # Each run's error line reaches the journal by a datagram of its own, which journald may
        # store a moment after systemd has logged the restart.
        errors = lambda: boot.journal("--output=cat").count("error: submit registration data: ")
        boot.wait_for(lambda: errors() >= 3, 10, "the third run's error in the journal")
        posts = [r for r in device.requests() if r["path"] == REGISTRATION]
        assert len(posts) >= 3
    finally:
        boot.kill()

    device.drop_in("flags", '[Service]\nEnvironment="VESK_PROVISIONING_ARGS=--no-such-flag"\n')
    device.simulate("registers")
    boot = device.boot()
    try:
        ended = boot.wait_unit_ended()
        time.sleep(3)  # three pauses' worth: a retry would have started by now
        props = boot.unit("ActiveState", "NRestarts", "ExecMainStatus")
        assert (props["ActiveState"], props["ExecMainStatus"], props["NRestarts"]) == ("failed", "2", "0"), ended
    finally:
        boot.kill()


def test_upgrade_keeps_the_unit_and_a_running_provisioning_then_purge_removes_it(device, deb):
    device.drop_in("flow", '[Service]\nEnvironment="VESK_PROVISIONING_ARGS=--observe-interval=1s"\n')
    device.simulate("registers", "register_after=null")
    newer = rebuilt_with_higher_version(deb, device.root.parent / "newer")
    boot = device.boot()
    try:
        # Registering: the payload is in and the run watches snapd, for as long as it takes.
        boot.wait_for(lambda: any(r["path"] == REGISTRATION for r in device.requests()), 60, "the payload")
        before = boot.unit("MainPID", "ActiveState")
        assert before["ActiveState"] == "active" and before["MainPID"] != "0"

        staged = device.root / "var/cache" / newer.name
        shutil.copy(newer, staged)
        result = boot.run("dpkg", "-i", f"/var/cache/{newer.name}")
        assert result.returncode == 0, result.stdout + result.stderr
        version = boot.run("dpkg-query", "-W", "-f=${Version}", "vesk-provisioning").stdout
        assert version.endswith("+upgrade")
        assert boot.unit("MainPID", "ActiveState") == before
        assert boot.run("systemctl", "is-enabled", UNIT).stdout.strip() == "enabled"
        assert (device.root / f"etc/systemd/system/{UNIT}.d/flow.conf").exists()

        result = boot.run("dpkg", "--purge", "vesk-provisioning")
        assert result.returncode == 0, result.stdout + result.stderr
        # Stopped on its way out: the run ends as an interrupted one does.
        journal = boot.journal("--output=cat")
        assert boot.unit("ActiveState")["ActiveState"] == "inactive", journal
        assert "DONE flow=basic version=" in journal and " result=incomplete " in journal
        for path in (f"lib/systemd/system/{UNIT}", f"etc/systemd/system/multi-user.target.wants/{UNIT}",
                     "usr/bin/vesk-provisioning"):
            assert not os.path.lexists(device.root / path), path
        assert boot.poweroff() == 0
    finally:
        boot.kill()
        shutil.rmtree(newer.parent, ignore_errors=True)


def rebuilt_with_higher_version(deb: Path, workdir: Path) -> Path:
    """The same package with a higher version, as the next release would be."""
    shutil.rmtree(workdir, ignore_errors=True)
    workdir.mkdir(parents=True)
    tree = workdir / "tree"
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    control = tree / "DEBIAN/control"
    text = control.read_text()
    version = re.search(r"^Version: (\S+)$", text, re.M).group(1)
    control.write_text(text.replace(f"Version: {version}", f"Version: {version}+upgrade"))
    out = workdir / deb.name.replace(version, f"{version}+upgrade")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True, capture_output=True)
    return out
