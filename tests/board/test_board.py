"""The arm64 package on an emulated Arm board (see board.py), its unit as installed: the basic
flow at the first boot of a board whose firmware enforces Secure Boot, with the payload's
hardware facts checked against what the board has, a silent second boot from the same disk, the
firmware's refusal of a kernel that the board's keys did not sign, the claiming token reset by
Alt+R typed on the serial line, and the facts of a device whose snapd is seeded from the start
and whose TPM's driver binds late, on a board with Secure Boot off.

VESK_PACKAGE_DIRS names the directories with the .deb files (default build/aarch64/packages).
"""

import json
import os
import re
import shutil

import pytest

from board import HOSTNAME, JOURNAL, MAC, SMBIOS, TOKEN_MARK, UNSIGNED, Board, Boot, prepare_root
from debian_root import (BANNER_TITLE, DONE_REGISTERED, REGISTRATION, ROOT, TOKEN, TOKEN_FILE, TOKEN_SEEN,
                         UNIT, in_order, one_package, remove_tree)

ALT_R = b"\x1br"
FORGET = {"action": "forget"}


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    if os.geteuid() != 0 or shutil.which("qemu-system-aarch64") is None or shutil.which("swtpm") is None:
        pytest.skip("the board needs root, qemu-system-aarch64 and swtpm")
    made = prepare_root(tmp_path_factory.mktemp("root"), one_package("arm64", "build/aarch64/packages"))
    yield made
    remove_tree(made)


@pytest.fixture
def board(root, tmp_path):
    """A board in the test's temporary directory: a failed test's disk, firmware variables, TPM
    state and consoles stay under build/pytest-tmp for a look."""
    return Board(tmp_path / "board", root)


@pytest.fixture
def secure_board(root, tmp_path):
    """The same with Secure Boot enforced by its firmware, booting the kernel signed for it."""
    return Board(tmp_path / "board", root, secure_boot=True)


def payloads(requests: list[dict]) -> list[dict]:
    """The registration payloads that snapd was handed, forget requests left out."""
    bodies = [json.loads(r["body"]) for r in requests if r["method"] == "POST" and r["path"] == REGISTRATION]
    return [b for b in bodies if b != FORGET]


def board_facts(report: dict) -> dict:
    """What the board has, as the probe read it from the kernel at that boot."""
    present = bool(report["tpm_device_path"])
    return {
        "device tree compatible": report["compatible"],
        "board vendor": report["dmi_board_vendor"],
        "board name": report["dmi_board_name"],
        "product name": report["dmi_product_name"],
        "TPM present": present,
        "TPM version": report["tpm_version"] or None,
        # Neither OP-TEE nor a discrete chip's ACPI id: the payload calls such a TPM "firmware".
        "TPM type": "firmware" if present else None,
        "TPM modalias": report["tpm_modalias"] or None,
        "TPM device path": report["tpm_device_path"] or None,
        "Secure Boot available": report["secure_boot_available"] == "true",
        "Secure Boot enabled": report["secure_boot_enabled"] == "true",
        "network interfaces": [tuple(nic.split()) for nic in report["nic"]],
        "machine id": report["machine_id"],
        "host name": report["hostname"],
    }


def payload_facts(payload: dict) -> dict:
    """The same facts from the payload's hardware document."""
    hardware = payload["hardware"]
    platform = hardware.get("platform", {})
    dmi = platform.get("dmi", {})
    tpm = hardware["tpm"]
    return {
        "device tree compatible": platform.get("device_tree", {}).get("compatible"),
        "board vendor": dmi.get("board_vendor"),
        "board name": dmi.get("board_name"),
        "product name": dmi.get("product_name"),
        "TPM present": tpm["present"],
        "TPM version": tpm.get("version"),
        "TPM type": tpm.get("type"),
        "TPM modalias": tpm.get("modalias"),
        "TPM device path": tpm.get("device_path"),
        "Secure Boot available": hardware["secure_boot"]["available"],
        "Secure Boot enabled": hardware["secure_boot"]["enabled"],
        "network interfaces": [(nic["name"], nic["mac"]) for nic in hardware.get("network_interfaces", [])],
        "machine id": hardware.get("machine_id"),
        "host name": hardware.get("hostname"),
    }


def tpm_bound(board: Board, report: dict) -> tuple[float, float]:
    """When the program started and when the TPM's driver bound it, on the board's clock."""
    journal = board.read(JOURNAL) or ""
    bound = re.search(r"^\[\s*(\d+\.\d+)\] .*kernel: tpm_tis \S+: 2\.0 TPM", journal, re.M)
    assert bound, journal[-3000:]
    return int(report["unit_started"]) / 1e6, float(bound.group(1))


def tpm_timing(board: Board, report: dict) -> str:
    started, bound = tpm_bound(board, report)
    return f"the program started at {started:.1f}s, the TPM's driver bound at {bound:.1f}s (board's clock)"


def table(board: dict, payload: dict) -> str:
    width = max(map(len, board))
    return "\n".join(f"  {key:{width}}  board {board[key]!s:42}  payload {payload[key]!s}" for key in board)


def assert_board_is_what_qemu_made(facts: dict, secure_boot: bool) -> None:
    """The facts that the board must have, so that their comparison with the payload can fail."""
    assert facts["device tree compatible"] == "linux,dummy-virt"
    smbios = {fields[0]: dict(f.split("=", 1) for f in fields[1:]) for fields in SMBIOS}
    assert (facts["board vendor"], facts["board name"], facts["product name"]) == (
        smbios["type=2"]["manufacturer"], smbios["type=2"]["product"], smbios["type=1"]["product"])
    assert facts["TPM present"] and facts["TPM version"] == "2"
    assert facts["TPM modalias"].startswith("of:") and "tcg,tpm-tis-mmio" in facts["TPM modalias"]
    assert (facts["Secure Boot available"], facts["Secure Boot enabled"]) == (True, secure_boot)
    assert [mac for _, mac in facts["network interfaces"]] == [MAC]
    assert re.fullmatch(r"[0-9a-f]{32}", facts["machine id"]) and facts["host name"] == HOSTNAME


def boot_through_the_basic_flow(board: Board) -> Boot:
    """Boots the board until the program has said DONE flow=basic and ended with status 0; the
    board is stopped however the boot went. The boot, for its console and milestones."""
    boot = board.boot()
    try:
        boot.wait_console("DONE flow=basic", 300)
        assert boot.wait_exit(120) == 0
    finally:
        boot.kill()
    return boot


def test_first_boot_under_secure_boot_registers_with_the_boards_facts_then_a_second_boot_is_silent(
        secure_board):
    board = secure_board
    boot = boot_through_the_basic_flow(board)
    console = boot.console().replace("\r", "")
    print(f"\nfirst boot:  {boot.milestones(BANNER_TITLE, 'DONE flow=')}")
    assert in_order(console, BANNER_TITLE, "START flow=basic", "Snapd has installed initial applications",
                    "Provisioning complete", "DONE flow=basic"), console[-4000:]
    assert DONE_REGISTERED.search(console), console[-4000:]
    # The firmware verified and started the signed kernel, which saw Secure Boot on.
    assert in_order(console, "EFI stub: UEFI Secure Boot is enabled.", "Kernel is locked down from EFI Secure Boot",
                    "secureboot: Secure boot enabled"), console[:4000]
    program = board.journal("--output=cat", f"--unit={UNIT}")
    assert in_order(program, "START flow=basic", "Provisioning complete", "DONE flow=basic"), program
    report = board.report()
    assert (report["result"], report["exit_code"], report["exit_status"]) == ("success", "exited", "0"), report
    # The unit ran as the package installed it: the packaged file, nothing added to it.
    assert (report["unit_file"], report["drop_ins"]) == (f"/lib/systemd/system/{UNIT}", ""), report
    assert board.read(report["unit_file"].lstrip("/")) == (ROOT / "packaging" / UNIT).read_text()
    print(f"  {tpm_timing(board, report)}, lockdown {report['lockdown']}")
    [payload] = payloads(board.requests())
    facts, sent = board_facts(report), payload_facts(payload)
    print(table(facts, sent))
    assert_board_is_what_qemu_made(facts, secure_boot=True)
    assert sent == facts

    board.simulate("registers", "registered=true")
    boot = board.boot()
    try:
        assert boot.wait_exit(300) == 0
    finally:
        boot.kill()
    print(f"second boot: {boot.milestones(None, None)}")
    console = boot.console()
    assert in_order(console, "systemd[1]:", "reboot: Power down"), console[-4000:]
    assert BANNER_TITLE not in console and "START " not in console and "DONE " not in console, console[-4000:]
    assert [(r["method"], r["path"]) for r in board.requests()] == [("GET", "/v2/model/serial")]
    report = board.report()
    assert (report["result"], report["exit_code"], report["exit_status"]) == ("success", "exited", "0"), report


# The firmware tries the kernel that qemu hands it before its boot options; it prints nothing
# when it refuses the kernel, but names each boot option it then tries: the kernel loader's own
# file system (no EFI/BOOT there) first, the network after.
GAVE_UP = "BdsDxe: failed to load Boot"


def test_secure_boot_firmware_refuses_a_kernel_that_its_keys_did_not_sign(secure_board):
    # Debian's kernel is signed with Debian's key, which is not in the board's db; its copy
    # without any signature is not signed at all. Either boots with Secure Boot off.
    for kernel in (secure_board.kernel_file(UNSIGNED), secure_board.kernel_file(None)):
        boot = secure_board.boot(kernel)
        try:
            boot.wait_for(lambda: GAVE_UP in boot.console() or "EFI stub:" in boot.console(), 120,
                          "the firmware's verdict")
        finally:
            boot.kill()
        console = boot.console()
        shown = re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", console).replace("\r", "").splitlines()
        print(f"\n{kernel.relative_to(secure_board.root)}: the firmware moved on at {boot.seen_at(GAVE_UP)}s\n  "
              + "\n  ".join(line for line in shown if line.strip()))
        assert "EFI stub:" not in console and "Booting Linux" not in console, console[-4000:]
        assert in_order(console, "UEFI firmware", GAVE_UP), console[-4000:]


def test_alt_r_on_the_serial_line_forgets_the_token_cleans_up_and_reboots(board):
    board.drop_in("flow", "[Service]\nEnvironment=VESK_PROVISIONING_FLOW=claiming-token\n")
    board.simulate("claim-pending")
    boot = board.boot()
    try:
        token = boot.wait_for(lambda: TOKEN.search(boot.console()), 300, "a token banner").group(1)
        boot.wait_console("Press Alt+R", 30)
        boot.wait_console(TOKEN_MARK, 30)  # the test's copy of the token file is taken
        boot.type(ALT_R)
        assert boot.wait_exit(180) == 0
    finally:
        boot.kill()
    print(f"\nclaiming-token boot: {boot.milestones(BANNER_TITLE, None)}, "
          f"Alt+R typed, forget at the console's 'Cleaning up' {boot.seen_at('Cleaning up')}s")
    console = boot.console().replace("\r", "")
    assert in_order(console, token, "Reset requested by operator (Alt+R)", "Cleaning up and rebooting",
                    "Rebooting in 5...", "Rebooting in 1...", "reboot: Restarting system"), console[-4000:]
    # The program's journal has the reset and never the token; the reboot went through logind.
    program = board.journal("--output=cat", f"--unit={UNIT}")
    assert in_order(program, "START flow=claiming-token", "Reset requested by operator (Alt+R).",
                    "Cleaning up and rebooting", "Rebooting in 1..."), program
    assert token not in program and "Enter this token" not in program, program
    journal = board.journal("--output=cat")
    assert in_order(journal, "Cleaning up and rebooting", "System is rebooting.", "Reached target reboot.target"), \
        journal[-4000:]
    forgets = [r for r in board.requests() if r["method"] == "POST" and r["path"] == REGISTRATION
               and json.loads(r["body"]) == FORGET]
    assert len(forgets) == 1, board.requests()
    # The token shown was on disk before the cleanup, which removed it.
    assert (board.read(TOKEN_SEEN) or "").strip() == token
    assert board.read(TOKEN_FILE) is None


LATE_TPM_DELAY = 4  # seconds after the program's start; unhindered, the board's driver bound 1.4 s after
LATE_TPM = f"""[Unit]
Description=Loads the TPM driver {LATE_TPM_DELAY} s after the provisioning program started (test)
After={UNIT}

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'sleep {LATE_TPM_DELAY}; modprobe tpm_tis'
"""


def test_a_device_seeded_from_the_start_reports_the_boards_facts_with_a_tpm_whose_driver_binds_late(board):
    # snapd is seeded when the program first asks, so it collects the facts at once; the TPM's
    # driver, a module that udev would load, is held back until the program has started.
    board.simulate("registers", "seed_after=0")
    board.write("etc/modprobe.d/vesk-board-late-tpm.conf", "blacklist tpm_tis\n")
    board.unit("vesk-board-late-tpm.service", LATE_TPM, "multi-user.target")
    boot = boot_through_the_basic_flow(board)
    print(f"\nseeded boot: {boot.milestones(BANNER_TITLE, 'DONE flow=')}")
    report = board.report()
    assert (report["result"], report["exit_status"]) == ("success", "0"), report
    started, bound = tpm_bound(board, report)
    print(f"  {tpm_timing(board, report)}")
    assert bound > started
    [payload] = payloads(board.requests())
    facts, sent = board_facts(report), payload_facts(payload)
    print(table(facts, sent))
    assert_board_is_what_qemu_made(facts, secure_boot=False)
    assert sent == facts
