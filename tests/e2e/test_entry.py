"""The program's entry on the real binary: dispatch on the first argument, the usage and version
texts and their exit statuses, and the start-up sequence of a flow (the registered check, the
install-path warning, the start banner on the console and the START line)."""

import itertools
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



# -- libraries that cannot serve: a stand-in in place of the real one ------------------------

# The libcurl functions the program looks up; a stand-in has them all unless a row leaves one out.
CURL_FUNCTIONS = ("global_init easy_init easy_cleanup easy_reset easy_setopt easy_getinfo easy_strerror "
                  "multi_init multi_cleanup multi_add_handle multi_remove_handle multi_perform multi_poll "
                  "multi_wakeup multi_info_read multi_strerror slist_append slist_free_all url url_cleanup "
                  "url_set url_get url_strerror free").split()
CRYPTO_FUNCTIONS = ["EVP_" + name for name in
                    "MD_CTX_new MD_CTX_free sha256 DigestInit_ex DigestUpdate DigestFinal_ex".split()]
UNIX_SOCKETS = 1 << 19  # CURL_VERSION_UNIX_SOCKETS
CURL_NEEDS = "; this program needs libcurl 7.87.0 or later"
CRYPTO_NEEDS = "; this program needs libcrypto (OpenSSL) 3.0.0 or later"


# What a stand-in's functions do when called: the program must not call them.
STAND_IN_CALLED = ("#include <stdio.h>\n#include <stdlib.h>\n"
                   "#define CALLED(name) \\\n"
                   '  void name(void) { fputs("stand-in " #name " called\\n", stderr); _Exit(99); }\n')


def stand_in_curl(version_num=None, features=UNIX_SOCKETS, without=()) -> str:
    """C source of a libcurl.so.4 whose curl_version_info (left out when version_num is None)
    gives that version and those features, with every other function but those `without`."""
    source = [STAND_IN_CALLED]
    if version_num is not None:
        source += ["struct info { int age; const char *version; unsigned version_num; const char *host;",
                   "              int features; };",
                   f'static const struct info info = {{10, "stand-in", {version_num:#x}, "", {features}}};',
                   "const struct info *curl_version_info(int age) { (void)age; return &info; }"]
    source += [f"CALLED(curl_{name})" for name in CURL_FUNCTIONS if name not in without]
    return "\n".join(source) + "\n"


def stand_in_crypto(version_num: int) -> str:
    """C source of a libcrypto.so.3 of that OpenSSL_version_num, with the digest functions."""
    return "\n".join([STAND_IN_CALLED,
                      f"unsigned long OpenSSL_version_num(void) {{ return {version_num:#x}UL; }}",
                      *(f"CALLED({name})" for name in CRYPTO_FUNCTIONS)]) + "\n"


def _cache_entry(name: str) -> str:
    for line in (harness.build_dir() / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise LookupError(f"{name} is not in the build tree's CMakeCache.txt")


@pytest.fixture(scope="module")
def target_libraries(tmp_path_factory):
    """Builds stand-ins with the build tree's C compiler, for the program's architecture.
    Returns (the directory where the dynamic loader finds the program's libraries, a function
    that makes a stand-in file from C source, None for an empty file)."""
    compiler = _cache_entry("CMAKE_C_COMPILER")
    multiarch = subprocess.run([compiler, "-print-multiarch"], capture_output=True, text=True,
                               check=True).stdout.strip()
    out = tmp_path_factory.mktemp("libraries")
    made = itertools.count()

    def make(source: str | None) -> str:
        path = out / f"stand-in-{next(made)}.so"
        if source is None:
            path.write_bytes(b"")
        else:
            subprocess.run([compiler, "-shared", "-fPIC", "-o", str(path), "-x", "c", "-"], input=source, text=True,
                           check=True)
        return str(path)

    return f"/usr/lib/{multiarch}", make


@pytest.mark.parametrize("flow, library, source, error", [
    ("basic", "libcurl.so.4", "missing", "libcurl.so.4: cannot load it: "
     "libcurl.so.4: cannot open shared object file: No such file or directory" + CURL_NEEDS),
    ("basic", "libcurl.so.4", None, "libcurl.so.4: cannot load it: {path}: file too short" + CURL_NEEDS),
    ("basic", "libcurl.so.4", stand_in_curl(0x075600),
     "libcurl.so.4: version 7.86.0 is older than 7.87.0, which this program needs"),
    ("claiming-token", "libcurl.so.4", stand_in_curl(0x074A00),
     "libcurl.so.4: version 7.74.0 is older than 7.87.0, which this program needs"),
    ("basic", "libcurl.so.4", stand_in_curl(), "libcurl.so.4: no function curl_version_info" + CURL_NEEDS),
    ("basic", "libcurl.so.4", stand_in_curl(0x075700, without={"multi_wakeup"}),
     "libcurl.so.4: no function curl_multi_wakeup" + CURL_NEEDS),
    ("basic", "libcurl.so.4", stand_in_curl(0x080500, features=0),
     "libcurl.so.4: version 8.5.0 is built without unix sockets, which this program needs to reach snapd"),
    ("basic", "libcrypto.so.3", None, "libcrypto.so.3: cannot load it: {path}: file too short" + CRYPTO_NEEDS),
    ("claiming-token", "libcrypto.so.3", stand_in_crypto(0x1010117F),
     "libcrypto.so.3: version 1.1.1 is older than 3.0.0, which this program needs"),
], ids=["curl-missing", "curl-empty", "curl-7.86", "curl-7.74-claiming-token", "curl-no-version", "curl-no-function",
        "curl-no-unix-sockets", "crypto-empty", "crypto-1.1.1-claiming-token"])
def test_library_that_cannot_serve_ends_the_flow_at_once(namespaces, provisioning_bin, target_libraries, flow,
                                                         library, source, error):
    """A libcurl or libcrypto that cannot serve ends the flow as soon as it starts, before it asks
    snapd anything, with the reason and status 1 (systemd starts it again later), instead of
    narrating an unreachable snapd for ever."""
    libdir, make = target_libraries
    path = f"{libdir}/{library}"
    target = f"{libdir}/vesk-no-such-library.so" if source == "missing" else make(source)
    result = harness.run(provisioning_bin, [flow], scenario="registers", program_links={path: target},
                         timeout=30)

    assert result.returncode == 1, result.stderr
    # The loader names the file as it found it: through /lib or /usr/lib.
    found_at = "(/usr)?" + re.escape(path.removeprefix("/usr"))
    line = re.escape(f"error: {error}\n").replace(re.escape("{path}"), found_at)
    assert re.fullmatch(line, result.stderr), result.stderr
    assert f"START flow={flow} " in result.stdout and "Snapd" not in result.stdout
    assert [(r["method"], r["path"]) for r in result.requests] == [("GET", "/v2/model/serial")]
    assert result.console_attrs["after"] == result.console_attrs["before"]
