"""End-to-end tests of how framediff reads its files: through a mapping of the page cache
where it can, which must survive the file shrinking under it, and from anything the shell hands
it as a file."""

import os
import subprocess
import time

import pytest

from harness import runner_prefix


def command(bin_dir, *args):
    return [*runner_prefix(), str(bin_dir / "framediff"), *map(str, args)]


def has_open(pid: int, path) -> bool:
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == str(path) for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def test_image_that_shrinks_while_read_is_a_short_read_not_a_crash(bin_dir, tmp_path):
    """Truncated once framediff has the image open, the image yields fewer bytes than its size:
    exit status 1 and no output, as for any short read; never a death by SIGBUS."""
    size = 256 << 20
    image, reference = tmp_path / "a.raw", tmp_path / "b.raw"
    outcomes = []
    for _ in range(10):
        for path in (image, reference):
            with open(path, "wb") as f:  # sparse: nothing to write, zeros to read
                f.truncate(size)
        process = subprocess.Popen(
            command(bin_dir, "-n", image, "-m", reference), stdout=subprocess.PIPE, stderr=subprocess.PIPE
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


def test_file_given_as_standard_input(bin_dir, tmp_path):
    a, b = bytes(range(256)) * 3000, bytes(reversed(range(256))) * 3000
    (tmp_path / "a.raw").write_bytes(a)
    (tmp_path / "b.raw").write_bytes(b)
    with open(tmp_path / "a.raw", "rb") as stdin:
        result = subprocess.run(
            command(bin_dir, "-n", "/dev/stdin", "-m", tmp_path / "b.raw"), stdin=stdin, capture_output=True, timeout=60
        )
    total = sum(abs(x - y) for x, y in zip(a, b))
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{total}\n".encode(), b"")
