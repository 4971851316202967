"""The Debian packages: lintian's verdict on every package built, and the amd64 packages
installed with apt into a throw-away Debian 12 root (a copy of the boot test's cached
debootstrap root, see tests/boot/device.py), where the files,
their modes, the enabled unit, the binaries' run-time dependencies and removal are checked.

VESK_PACKAGE_DIRS names the directories with the .deb files (default: build/release/packages
and build/aarch64/packages, those that exist); VESK_DEB_ROOT, an existing root to reuse
instead of a fresh debootstrap (it is changed by the test)."""

import os
import pathlib
import shutil
import stat
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/boot"))
import device  # noqa: E402  (the cached Debian root)
from device import in_root  # noqa: E402
UNIT = "vesk-provisioning.service"
UNIT_PATH = f"lib/systemd/system/{UNIT}"
ENABLED_LINK = f"etc/systemd/system/multi-user.target.wants/{UNIT}"
DROP_IN = f"etc/systemd/system/{UNIT}.d/flow.conf"


def package_dirs() -> list[pathlib.Path]:
    return device.package_dirs("build/release/packages build/aarch64/packages")


def debs(arch: str | None = None) -> list[pathlib.Path]:
    found = sorted(p for d in package_dirs() for p in d.glob("*.deb"))
    return [p for p in found if arch is None or p.name.endswith(f"_{arch}.deb")]


def field(deb: pathlib.Path, name: str) -> str:
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_both_packages_for_both_architectures():
    names = {(field(d, "Package"), field(d, "Architecture")) for d in debs()}
    assert names == {(p, a) for p in ("vesk-provisioning", "framediff") for a in ("amd64", "arm64")}


@pytest.mark.parametrize("deb", debs(), ids=lambda p: p.name)
def test_lintian_reports_no_errors(deb, tmp_path):
    # lintian leaves files of its own (mldbm-elf-*) in its temporary directory: a private one.
    result = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True, text=True,
                            env={**os.environ, "TMPDIR": str(tmp_path)})
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("deb", debs(), ids=lambda p: p.name)
def test_binaries_are_stripped_for_their_architecture(deb, tmp_path):
    subprocess.run(["dpkg-deb", "-x", deb, tmp_path], check=True)
    [binary] = (tmp_path / "usr/bin").iterdir()
    description = subprocess.run(["file", "-b", binary], capture_output=True, text=True).stdout
    machine = {"amd64": "x86-64", "arm64": "ARM aarch64"}[field(deb, "Architecture")]
    assert machine in description and ", stripped" in description, description


def test_dependencies_are_what_the_binaries_load():
    """Run-time dependencies come from the libraries each binary loads, and no more; those it
    loads while it runs (libcurl, libcrypto) at the versions whose options and functions it uses."""
    for deb in debs():
        depends = dict(d.partition(" ")[::2] for d in field(deb, "Depends").split(", "))
        if field(deb, "Package") == "framediff":
            assert depends.keys() == {"libc6"}
        else:
            assert depends.keys() == {"libc6", "libcurl4", "libssl3", "libhttp-parser2.9", "ca-certificates"}
            assert (depends["libcurl4"], depends["libssl3"]) == ("(>= 7.87.0)", "(>= 3.0.0)"), deb.name


@pytest.fixture(scope="module")
def installed_root() -> pathlib.Path:
    """A Debian 12 root with systemd and the amd64 packages installed by apt: a copy of the
    cached root that the boot test also starts from."""
    if os.geteuid() != 0:
        pytest.skip("installing into a root with chroot needs root")
    packages = debs("amd64")
    if len(packages) != 2:
        pytest.fail(f"expected the two amd64 packages in {package_dirs()}, found {packages}")
    reused = os.environ.get("VESK_DEB_ROOT")
    root = pathlib.Path(reused) if reused else ROOT / "build/package-root"
    if not reused:
        shutil.rmtree(root, ignore_errors=True)
        root.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cp", "-a", "--reflink=auto", device.base_root(), root], check=True)
    (root / "tmp/debs").mkdir(parents=True, exist_ok=True)
    for deb in packages:
        shutil.copy(deb, root / "tmp/debs")
    names = [f"/tmp/debs/{p.name}" for p in packages]
    result = in_root(root, "apt-get", "install", "-y", "--no-install-recommends", *names, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    yield root
    if not reused:
        shutil.rmtree(root, ignore_errors=True)


def test_installed_files_and_modes(installed_root):
    expected = {
        "usr/bin/vesk-provisioning": 0o755,
        "usr/bin/framediff": 0o755,
        UNIT_PATH: 0o644,
        "usr/share/doc/vesk-provisioning/examples/flow.conf": 0o644,
        "usr/share/doc/vesk-provisioning/copyright": 0o644,
        "usr/share/doc/vesk-provisioning/changelog.gz": 0o644,
        "usr/share/doc/framediff/copyright": 0o644,
        "usr/share/doc/framediff/changelog.gz": 0o644,
        "usr/share/man/man1/vesk-provisioning.1.gz": 0o644,
        "usr/share/man/man1/framediff.1.gz": 0o644,
    }
    for path, mode in expected.items():
        st = (installed_root / path).lstat()
        assert stat.S_ISREG(st.st_mode), path
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (mode, 0, 0), path
    listed = in_root(installed_root, "dpkg", "-L", "vesk-provisioning").stdout.split()
    assert set(listed) >= {"/usr/bin/vesk-provisioning", f"/{UNIT_PATH}"}


def test_installed_programs_run_with_the_declared_dependencies(installed_root):
    """apt installed only what the packages declare; the binaries find all they load."""
    result = in_root(installed_root, "/usr/bin/vesk-provisioning", "--version")
    assert (result.returncode, result.stdout, result.stderr) == (0, "1.2.0\n", "")

    (installed_root / "tmp/a.raw").write_bytes(bytes([0, 10, 200]))
    (installed_root / "tmp/b.raw").write_bytes(bytes([5, 0, 255]))
    result = in_root(installed_root, "/usr/bin/framediff", "-n", "/tmp/a.raw", "-m", "/tmp/b.raw")
    assert (result.returncode, result.stdout) == (0, "70\n")


def test_unit_is_enabled_and_verifies(installed_root):
    link = installed_root / ENABLED_LINK
    assert os.readlink(link) == f"/{UNIT_PATH}"
    unit = (installed_root / UNIT_PATH).read_text()
    assert "After=snapd.socket snapd.service\n" in unit and "TTYPath=/dev/console" in unit
    assert "ExecStart=/usr/bin/vesk-provisioning $VESK_PROVISIONING_FLOW" in unit
    assert "Environment=VESK_PROVISIONING_FLOW=basic" in unit
    verify(installed_root)

    # The documented drop-in that chooses the claiming-token flow verifies as well.
    drop_in = installed_root / DROP_IN
    drop_in.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(installed_root / "usr/share/doc/vesk-provisioning/examples/flow.conf", drop_in)
    try:
        verify(installed_root)
    finally:
        shutil.rmtree(drop_in.parent)


def test_unit_sandbox_scores_an_exposure_of_at_most_2_0(installed_root):
    # systemd-analyze's score of what the unit's settings leave open, from 0 to 10 (the
    # threshold is in tenths); the booted tests show the job done under them.
    result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--threshold=20", "--no-pager",
                             installed_root / UNIT_PATH], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr


def verify(root: pathlib.Path) -> None:
    # snapd is not in the minimal root: give its socket a stand-in so that the ordering is
    # checked against a unit that exists.
    socket = root / "lib/systemd/system/snapd.socket"
    socket.write_text("[Socket]\nListenStream=/run/snapd.socket\n")
    try:
        result = subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={root}",
                                 f"/{UNIT_PATH}"], capture_output=True, text=True, timeout=60)
    finally:
        socket.unlink()
    assert (result.returncode, result.stderr) == (0, ""), result.stderr


def test_purge_removes_the_program_and_the_unit(installed_root):
    result = in_root(installed_root, "dpkg", "--purge", "vesk-provisioning", "framediff")
    assert result.returncode == 0, result.stdout + result.stderr
    for path in ("usr/bin/vesk-provisioning", "usr/bin/framediff", UNIT_PATH, ENABLED_LINK):
        assert not os.path.lexists(installed_root / path), path
