"""The program's entry on the real binary: dispatch on the first argument, the usage and version
texts and their exit statuses, and the start-up sequence of a flow (the registered check, the
install-path warning, the start banner on the console and the START line)."""

import re
import subprocess
import time

import pytest

import harness
from expect import utc
from harness import runner_prefix

USAGE = (
    "vesk-provisioning 1.2.0: Vesk device provisioning\n"
    "\n"
    "Usage:\n"
    "  vesk-provisioning <flow> [flags]\n"
    "\n"
    "Flows:\n"
    "  claiming-token  Generate a claiming token, display it on the console,\n"
    "                  poll the Appstore until the user claims it, then submit\n"
    "                  collected device facts to snapd.\n"
    "\n"
    "  basic           Collect device facts and submit them to snapd. No token.\n"
    "\n"
    'Run "vesk-provisioning <flow> -h" for flow-specific flags.\n'
)

BANNER = (
    "\n"
    "+--------------------------------------+\n"
    "|          Vesk  Provisioning          |\n"
    "|         Flow: basic   v1.2.0         |\n"
    "+--------------------------------------+\n"
    "\n"
)

START = re.compile(r"START flow=basic version=1\.2\.0 started=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\n")


def install_warning(path: str) -> str:
    return (
        f"\nWARNING: this binary is running from {path}\n"
        "         but snapd only waits for our registration payload when the\n"
        "         binary is installed at /usr/bin/vesk-provisioning.\n"
        "         On a real device, install it under that exact path or snapd\n"
        "         will register with its own default payload before our POST\n"
        "         lands and the Appstore will reject the request.\n"
        "\n"
    )


# -- dispatch: no flow starts, so the binary runs as it is, outside any namespace ----------

@pytest.mark.parametrize("args, status, stdout, stderr", [
    ([], 2, "", USAGE),
    (["-h"], 0, "", USAGE),
    (["--help"], 0, "", USAGE),
    (["help"], 0, "", USAGE),
    (["help", "basic"], 0, "", USAGE),
    (["-v"], 0, "1.2.0\n", ""),
    (["--version"], 0, "1.2.0\n", ""),
    (["--version", "--help"], 0, "1.2.0\n", ""),
], ids=["none", "-h", "--help", "help", "help-basic", "-v", "--version", "version-first"])
def test_usage_and_version(provisioning_bin, args, status, stdout, stderr):
    result = subprocess.run([*runner_prefix(), provisioning_bin, *args], capture_output=True, text=True, timeout=30)

    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)


@pytest.mark.parametrize("arg, quoted", [
    ("version", '"version"'),
    ("-help", '"-help"'),
    ("Basic", '"Basic"'),
    ("", '""'),
    ('say "hi"', r'"say \"hi\""'),
    ("back\\slash", r'"back\\slash"'),
    ("tab\there\nnl", r'"tab\there\nnl"'),
    ("\x01\x1b\x7f", r'"\x01\x1b\x7f"'),
    ("café", '"café"'),
    ("\u2028", r'"\u2028"'),
    (b"\xff\xfe", r'"\xff\xfe"'),
])
def test_unknown_flow(provisioning_bin, arg, quoted):
    result = subprocess.run([*runner_prefix(), provisioning_bin, arg, "--observe-interval=1s"], capture_output=True, timeout=30)

    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.decode() == f"error: unknown flow {quoted}\n\n" + USAGE


# -- the start-up sequence, on the fixture device ------------------------------------------

@pytest.mark.parametrize("args, install_path", [
    (["basic"], harness.INSTALL_PATH),
    (["basic", "--no-such-flag"], harness.INSTALL_PATH),  # the check comes before the flow's flags
    (["basic"], "/opt/vesk/bin/vp"),  # and before the install-path warning
], ids=["basic", "bad-flag", "elsewhere"])
def test_registered_device_ends_silently(namespaces, provisioning_bin, args, install_path):
    result = harness.run(provisioning_bin, args, scenario="registered", install_path=install_path, timeout=60)

    assert (result.returncode, result.stdout, result.stderr, result.console) == (0, "", "", b"")
    assert [(r["method"], r["path"]) for r in result.requests] == [("GET", "/v2/model/serial")]


def test_registered_check_loads_no_http_or_crypto_library(namespaces, provisioning_bin):
    """The check that every boot of a registered device makes maps only what one request on the
    socket needs: neither libcurl (with the dozens of libraries it brings) nor libcrypto."""
    result = harness.run(provisioning_bin, ["basic"], scenario="registered", env={"LD_DEBUG": "files"},
                         timeout=60)

    assert result.returncode == 0, result.stderr
    loaded = re.findall(r"file=(\S+) \[\d+\];  (?:needed|dynamically loaded) by", result.stderr)
    assert "libc.so.6" in loaded, result.stderr  # the loader's report is there
    assert not [name for name in loaded if re.match(r"lib(curl|crypto|ssl)", name)], loaded


@pytest.mark.parametrize("scenario, sim_set", [
    ("registered-empty-serial", {}),  # no serial header
    ("registered", {"serial": ""}),  # an empty one
    ("snapd-late", {}),  # snapd refuses connections at first
], ids=["missing-serial", "empty-serial", "snapd-not-answering"])
def test_device_without_a_serial_goes_on(namespaces, provisioning_bin, scenario, sim_set):
    result = harness.run(provisioning_bin, ["basic", "-h"], scenario=scenario, sim_set=sim_set, timeout=60)

    assert result.returncode == 0, result.stderr
    assert START.fullmatch(result.stdout), result.stdout
    assert result.console_text == BANNER
    assert "-observe-interval" in result.stderr  # the flow's own help


@pytest.mark.parametrize("install_path, exec_path, links, warned_path", [
    (harness.INSTALL_PATH, None, None, None),
    ("/opt/vesk/bin/vp", None, None, "/opt/vesk/bin/vp"),
    ("/usr/bin/vesk-provisioning.new", None, None, "/usr/bin/vesk-provisioning.new"),
    (harness.INSTALL_PATH, "/usr/local/sbin/vp", {"/usr/local/sbin/vp": harness.INSTALL_PATH}, None),
    ("/opt/vesk/vp", harness.INSTALL_PATH, {harness.INSTALL_PATH: "/opt/vesk/vp"}, "/opt/vesk/vp"),
], ids=["installed", "elsewhere", "similar-name", "link-to-installed", "installed-path-is-a-link"])
def test_install_path_warning(namespaces, provisioning_bin, install_path, exec_path, links, warned_path):
    result = harness.run(provisioning_bin, ["basic", "-h"], scenario="registers", install_path=install_path,
                         exec_path=exec_path, links=links, timeout=60)

    assert result.returncode == 0, result.stderr
    if warned_path is None:
        assert "WARNING" not in result.stderr
    else:
        assert result.stderr.startswith(install_warning(warned_path)), result.stderr
        assert result.stderr.count("WARNING") == 1
    assert START.fullmatch(result.stdout), "the warning does not stop the program"


@pytest.mark.parametrize("console, seen", [
    ("file", BANNER.encode()),  # byte for byte, as no terminal changes it
    ("pty", BANNER.replace("\n", "\r\n").encode()),
    ("absent", b""),
    ("fifo", b""),  # its open would wait for a reader, as a serial console's for a carrier
])
def test_start_banner_and_start_line(namespaces, provisioning_bin, console, seen):
    before = time.time()
    result = harness.run(provisioning_bin, ["basic", "-h"], scenario="registers", console=console, timeout=60)
    after = time.time()

    assert result.returncode == 0, result.stderr
    assert result.console == seen
    match = START.fullmatch(result.stdout)
    assert match, f"standard output holds the START line alone, no banner: {result.stdout!r}"
    assert int(before) - 1 <= utc(match[1]) <= after + 1
    assert "Provisioning" not in result.stderr

