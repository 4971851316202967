"""The harness itself, shown with a stand-in program (standin/): what the program sees of the
fixture device and the simulator, what the test sees of the program, and that nothing is left
behind on the host or running."""

import os
import shutil
import signal
import subprocess
import tempfile
import termios

import pytest

import harness
from device import DEFAULT
from harness import capture_console_attrs, on_stdout, send_signal, type_keys

STANDIN = harness.HERE / "standin"


@pytest.fixture(scope="session")
def standin(tmp_path_factory):
    if shutil.which("gcc") is None:
        pytest.skip("the stand-in program needs gcc")
    out = tmp_path_factory.mktemp("standin") / "standin"
    subprocess.run(["gcc", "-O1", "-o", str(out), f'-DSTANDIN_SCRIPT="{STANDIN / "standin.py"}"',
                    str(STANDIN / "standin.c")], check=True)
    return out


def values(stdout: str) -> dict[str, str]:
    return dict(line.split("=", 1) for line in stdout.splitlines() if "=" in line)


BARE = DEFAULT.but(hostname_file=None, dt_compatible=None, dt_serial_number=None, dmi=None, tpm=None,
                   efivars=None, net=None)


@pytest.mark.parametrize("device, expected", [
    (DEFAULT, {"model": "Vesk Gateway One Rev 1.2", "hostname_file": "vesk-gw-0001", "uts_hostname": "uts-vesk-gw",
               "machine_id": "3f5a9c2e7b1d4e6f8a0b2c4d6e8f0a1b", "boot_id": "6b1e2f3a-4c5d-4e6f-8a9b-0c1d2e3f4a5b",
               "compatible": "vesk,gateway-one", "dmi_vendor": "Vesk Systems & Co",
               "tpm": "/dev/tpmrm0,/dev/tpm0", "secureboot": "0600000001",
               "tpm_link": "/sys/class/.fixture-devices/optee-ta-bc50d971-d4c9-42c4-82cb-343fb7f37896",
               "net": "docker0,eth0+dev,lo,usb0+dev,wlan0+dev"}),
    (BARE, {"hostname_file": "<No such file or directory>", "compatible": "<No such file or directory>",
            "dmi_vendor": "<No such file or directory>", "tpm": "", "tpm_link": "",
            "secureboot": "<No such file or directory>".encode().hex(), "net": "<No such file or directory>"}),
], ids=["default", "bare"])
def test_program_sees_the_fixture_device_and_the_simulator(namespaces, standin, device, expected):
    result = harness.run(standin, ["facts", "snapd"], device=device, timeout=60)

    assert result.returncode == 0, result.stderr
    seen = values(result.stdout)
    assert seen["exe"] == harness.INSTALL_PATH
    assert seen["self_exe_via_proc"] == "/usr/bin/python3.11"  # /proc/<pid> works in every /proc set-up
    assert {k: seen[k] for k in expected} == expected
    assert seen["system_info"] == "2.66.1+vesk1" and seen["post_status"] == "200" and seen["store_probe"] == "200"
    assert result.payloads == [harness.body(result.requests_to(harness.REGISTRATION_PATH)[0])]
    assert result.payloads[0].startswith(b'{"hardware":{"machine_id":"x"}')
    conns = {r["conn"] for r in result.requests if r["server"] == "snapd"}
    assert len(conns) == 1, "the stand-in's three requests share one connection"
    assert not os.path.lexists(harness.INSTALL_PATH), "nothing is installed on the host"


@pytest.mark.parametrize("install_path, exec_path, links, expected", [
    ("/opt/vesk/bin/vp", None, None, "/opt/vesk/bin/vp"),
    (harness.INSTALL_PATH, "/usr/local/sbin/vp", {"/usr/local/sbin/vp": harness.INSTALL_PATH}, harness.INSTALL_PATH),
])
def test_program_can_run_from_elsewhere_or_through_a_link(namespaces, standin, install_path, exec_path, links,
                                                          expected):
    result = harness.run(standin, [], install_path=install_path, exec_path=exec_path, links=links)
    assert values(result.stdout)["exe"] == expected


@pytest.mark.parametrize("mode, seen, captured", [
    ("pty", "a terminal", b"\r\n+--banner--+\r\n"),
    ("file", "not a terminal", b"\n+--banner--+\n"),
    ("absent", "No such file or directory", b""),
])
def test_console_modes(namespaces, standin, mode, seen, captured):
    result = harness.run(standin, ["console"], console=mode)
    assert (values(result.stdout)["console"], result.console) == (seen, captured)


@pytest.mark.parametrize("readonly, written", [(False, "ok"), (True, "Read-only file system")])
def test_state_directory_comes_from_the_test_and_is_read_back(namespaces, standin, readonly, written):
    result = harness.run(standin, ["state"], state_files={"claiming-token": b"ABCD-EFGH-JKMN"},
                         state_readonly=readonly)

    seen = values(result.stdout)
    assert (seen["token"], seen["write"]) == ("ABCD-EFGH-JKMN", written)
    assert result.state.get("written") == (None if readonly else b"by the program")


def test_reboot_fakes_record_calls_and_play_statuses(namespaces, standin):
    result = harness.run(standin, ["reboot"], reboot={"/usr/bin/systemctl": 1, "/sbin/reboot": None})

    seen = values(result.stdout)
    assert (seen["ran /usr/bin/systemctl"], seen["ran /bin/systemctl"]) == ("1", "0")
    assert seen["ran /sbin/reboot"] == "No such file or directory"
    calls = [(c["path"], c["argv"], c["fds"]) for c in result.reboot_calls]
    assert calls == [("/usr/bin/systemctl", ["reboot"], ["/dev/null"] * 3),
                     ("/bin/systemctl", ["reboot"], ["/dev/null"] * 3)]


def test_steps_type_on_the_console_and_signal_the_program(namespaces, standin):
    result = harness.run(standin, ["keys", "wait-int"], steps=[
        (on_stdout("console_mode=raw"), capture_console_attrs("raw")),
        (on_stdout("console_mode=raw"), type_keys(b"x\x1br")),
        (on_stdout("waiting=SIGINT"), send_signal(signal.SIGINT)),
    ])

    assert result.returncode == 0
    assert "reset_key=seen" in result.stdout and "interrupted=yes" in result.stdout
    lflag = 3
    assert not result.console_attrs["raw"][lflag] & termios.ICANON
    assert result.console_attrs["after"] == result.console_attrs["before"]
    assert result.console_attrs["before"][lflag] & termios.ICANON


def test_a_hung_run_is_killed_with_everything_it_started(namespaces, standin):
    with pytest.raises(harness.RunTimeout) as timeout:
        harness.run(standin, ["hang"], timeout=3)

    child = int(values(timeout.value.result.stdout)["child"])
    assert not running(child)


@pytest.mark.parametrize("args, settings, raised", [
    ([], {}, None),
    (["hang"], {"timeout": 3}, harness.RunTimeout),
    ([], {"etc_files": {"/usr/share/vesk": b""}}, ValueError),  # refused while setting up
    ([], {"console": "serial"}, ValueError),
], ids=["ended", "timed-out", "bad-etc-file", "bad-console"])
def test_teardown_leaves_no_run_directory(namespaces, standin, tmp_path, monkeypatch, args, settings, raised):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    if raised is None:
        harness.run(standin, args, **settings)
    else:
        with pytest.raises(raised):
            harness.run(standin, args, **settings)
    assert list(tmp_path.iterdir()) == []


def running(pid: int) -> bool:
    """Whether the process exists and is not a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False
