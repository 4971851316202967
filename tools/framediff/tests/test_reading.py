"""End-to-end tests of how the framediff binary reads its files: by two threads or through a
mapping of the page cache, either of which must survive the file shrinking under it, and from
anything the shell hands it as a file.

Run like the end-to-end tests: VESK_BUILD_DIR names the build tree (default build/dev),
VESK_RUNNER a command put before the binary (an emulator for cross builds). Work files go
under the build tree, never /tmp."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
BUILD = pathlib.Path(os.environ.get("VESK_BUILD_DIR", ROOT / "build" / "dev")).resolve()


@pytest.fixture(scope="session")
def bin_dir() -> pathlib.Path:
    if not (BUILD / "bin" / "framediff").is_file():
        pytest.fail(f"no framediff in {BUILD / 'bin'}: build first or set VESK_BUILD_DIR")
    return BUILD / "bin"


@pytest.fixture
def work_dir():
    (BUILD / "pytest-tmp").mkdir(exist_ok=True)
    path = pathlib.Path(tempfile.mkdtemp(prefix="framediff-reading-", dir=BUILD / "pytest-tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def command(bin_dir, *args):
    return [*os.environ.get("VESK_RUNNER", "").split(), str(bin_dir / "framediff"), *map(str, args)]


def has_open(pid: int, path) -> bool:
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == str(path) for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def on_one_cpu():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


# On one CPU framediff reads alone through mapped windows; on more, two threads copy.
@pytest.mark.parametrize("cpus", ["all", "one"])
def test_image_that_shrinks_while_read_is_a_short_read_not_a_crash(bin_dir, work_dir, cpus):
    """Truncated once framediff has the image open, the image yields fewer bytes than its size:
    exit status 1 and no output, as for any short read; never a death by SIGBUS."""
    size = 256 << 20
    image, reference = work_dir / "a.raw", work_dir / "b.raw"
    outcomes = []
    for _ in range(10):
        for path in (image, reference):
            with open(path, "wb") as f:  # sparse: nothing to write, zeros to read
                f.truncate(size)
        process = subprocess.Popen(
            command(bin_dir, "-n", image, "-m", reference),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=on_one_cpu if cpus == "one" else None,
        )
        deadline = time.monotonic() + 30
        while not has_open(process.pid, image) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.0005)
        os.truncate(image, 4096)
        stdout, stderr = process.communicate(timeout=60)
        outcome = (process.returncode, stdout, stderr)
        # Finished before the truncation, or cut short by it: nothing else.
        assert outcome in [(0, b"0\n", b""), (1, b"", b"")], outcome
        outcomes.append(outcome[0])
        if outcome[0] == 1:
            break
    if 1 not in outcomes:
        pytest.skip("framediff always finished before the image was truncated")


def test_file_given_as_standard_input(bin_dir, work_dir):
    a, b = bytes(range(256)) * 3000, bytes(reversed(range(256))) * 3000
    (work_dir / "a.raw").write_bytes(a)
    (work_dir / "b.raw").write_bytes(b)
    with open(work_dir / "a.raw", "rb") as stdin:
        result = subprocess.run(
            command(bin_dir, "-n", "/dev/stdin", "-m", work_dir / "b.raw"), stdin=stdin, capture_output=True, timeout=60
        )
    total = sum(abs(x - y) for x, y in zip(a, b))
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{total}\n".encode(), b"")
