"""End-to-end tests of framediff: the real binary on real files."""

import operator
import os
import pathlib
import random
import resource
import shutil
import struct
import subprocess
import tempfile

import pytest

from harness import runner_prefix

USAGE = 'Usage: {0} [-n "Dateiname.raw"] [-m "Dateiname.raw"] [-f Farbformat]\n'
# framediff reads each file in pieces of this many bytes.
PIECE = 128 * 1024


def framediff(bin_dir, *args, cwd=None, prefix=(), **kwargs):
    command = [*prefix, *runner_prefix(), str(bin_dir / "framediff"), *map(str, args)]
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(command, cwd=cwd, timeout=60, **kwargs)


def byte_sum(a: bytes, b: bytes) -> int:
    return sum(map(abs, map(operator.sub, a, b)))


# Each RGB565 pixel as its widened word's four bytes: 0, blue << 3, green << 2, red << 3.
WIDENED = [
    struct.pack("<I", ((v & 0x1F) << 3) << 8 | (((v >> 5) & 0x3F) << 2) << 16 | ((v >> 11) << 3) << 24)
    for v in range(1 << 16)
]


def rgb_sum(a: bytes, b: bytes) -> int:
    """Widens both images whole, then sums bytewise. A last odd byte forms no pixel."""

    def widen(image):
        pixels = struct.unpack(f"<{len(image) // 2}H", image[: len(image) // 2 * 2])
        return b"".join(WIDENED[p] for p in pixels)

    return byte_sum(widen(a), widen(b))


def write_files(directory: pathlib.Path, files: dict[str, bytes]):
    for name, content in files.items():
        (directory / name).write_bytes(content)


AB = ["-n", "a.raw", "-m", "b.raw"]
SAME = random.Random(7).randbytes(1000)
WHITE = b"\xff" * (3 * PIECE + 1)


@pytest.mark.parametrize(
    "files, args, total",
    [
        *(
            pytest.param({"a.raw": SAME, "b.raw": SAME}, [*AB, *f], 0, id=f"identical {f}")
            for f in ([], ["-f", "bayer"], ["-f", "yuyv"], ["-f", "yvyu"], ["-f", "uyvy"], ["-f", "vyuy"], ["-f", "rgb"])
        ),
        pytest.param({"a.raw": b"\x0a", "b.raw": b"\xfa"}, AB, 240, id="one byte"),
        pytest.param({"a.raw": b"\xfa", "b.raw": b"\x0a"}, AB, 240, id="order does not matter"),
        pytest.param({"image.raw": b"\x0a", "image_ref.raw": b"\xfa"}, [], 240, id="default names"),
        pytest.param({"a.raw": b"\xff\xff", "b.raw": b"\0\0"}, AB, 510, id="white bytewise"),
        pytest.param({"a.raw": b"\xff\xff", "b.raw": b"\0\0"}, [*AB, "-f", "rgb"], 748, id="white rgb"),
        pytest.param({"a.raw": b"\0\xf8", "b.raw": b"\0\0"}, [*AB, "-f", "rgb"], 248, id="red rgb"),
        pytest.param({"a.raw": b"\xff\xff", "b.raw": b"\0\0"}, [*AB, "-f", "RGB"], 510, id="RGB unknown"),
        pytest.param({"a.raw": b"\xff\xff", "b.raw": b"\0\0"}, [*AB, "-f", "rgb", "-f", "bogus"], 748, id="unknown keeps rgb"),
        pytest.param({"a.raw": b"\xff\xff", "b.raw": b"\0\0"}, [*AB, "-f", "rgb", "-f", "yuyv"], 510, id="last known wins"),
        pytest.param({"a.raw": b"\0\0\xff", "b.raw": b"\0\0\0"}, [*AB, "-f", "rgb"], 0, id="odd last byte rgb"),
        pytest.param({"a.raw": b"\0\0\xff", "b.raw": b"\0\0\0"}, AB, 255, id="odd last byte bytewise"),
        pytest.param({"a.raw": b"\x01", "b.raw": b"\x03"}, ["-n", "gone", "stray", *AB], 2, id="last -n wins, stray ignored"),
        # Largest differences over many pieces: narrow partial sums in the vector code must not wrap.
        pytest.param({"a.raw": WHITE, "b.raw": bytes(len(WHITE))}, AB, 255 * len(WHITE), id="long white bytewise"),
        pytest.param({"a.raw": WHITE, "b.raw": bytes(len(WHITE))}, [*AB, "-f", "rgb"], 748 * (len(WHITE) // 2), id="long white rgb"),
    ],
)
def test_prints_total(bin_dir, tmp_path, files, args, total):
    write_files(tmp_path, files)
    result = framediff(bin_dir, *args, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{total}\n".encode(), b"")


# A path of exactly PATH_MAX - 1 bytes naming a.raw, and one byte more, which cut short would
# name a.raw as well.
LONGEST_NAME = "./" * 2045 + "a.raw"


@pytest.mark.parametrize(
    "files, args, stderr",
    [
        pytest.param({"a.raw": bytes(100), "b.raw": bytes(101)}, AB, "Can't compare, filesizes are not the same!\n", id="sizes differ"),
        pytest.param({"a.raw": b"x"}, AB, "stat: No such file or directory\n", id="reference missing"),
        pytest.param({"b.raw": b"x"}, AB, "stat: No such file or directory\n", id="image missing"),
        pytest.param({"a.raw": b"", "b.raw": b""}, AB, "", id="both empty"),
        pytest.param({}, ["-x"], "{0}: invalid option -- 'x'\n" + USAGE, id="unknown option"),
        pytest.param({}, ["-n"], "{0}: option requires an argument -- 'n'\n" + USAGE, id="missing argument"),
        pytest.param(
            {"a.raw": b"x"},
            ["-m", "a.raw", "-n", LONGEST_NAME + "x"],
            "framediff: the file name given to -n is 4096 bytes long, the limit is 4095\n",
            id="name too long",
        ),
    ],
)
def test_fails(bin_dir, tmp_path, files, args, stderr):
    write_files(tmp_path, files)
    result = framediff(bin_dir, *args, cwd=tmp_path)
    expected = stderr.format(bin_dir / "framediff")
    assert (result.returncode, result.stdout, result.stderr.decode()) == (1, b"", expected)


def test_longest_name_is_used_whole(bin_dir, tmp_path):
    write_files(tmp_path, {"a.raw": b"\x05"})
    result = framediff(bin_dir, "-n", LONGEST_NAME, "-m", "a.raw", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"0\n", b"")


@pytest.mark.parametrize(
    "size",
    [*range(1, 20), 31, 32, 33, 63, 64, 65, 255, 256, 257, 300, PIECE - 1, PIECE, PIECE + 1, 2 * PIECE + 3, 3 * 1024 * 1024 + 1],
)
def test_matches_scalar_reference_on_random_files(bin_dir, tmp_path, size):
    generator = random.Random(size)
    a, b = generator.randbytes(size), generator.randbytes(size)
    write_files(tmp_path, {"a.raw": a, "b.raw": b})
    for args, expected in ((AB, byte_sum(a, b)), ([*AB, "-f", "rgb"], rgb_sum(a, b))):
        result = framediff(bin_dir, *args, cwd=tmp_path)
        assert (result.returncode, result.stdout, result.stderr) == (0, f"{expected}\n".encode(), b""), args


def short_reading_file():
    """A regular file that yields fewer bytes than its size says: sysfs attributes do."""
    for path in ("/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online"):
        try:
            if len(pathlib.Path(path).read_bytes()) < os.stat(path).st_size:
                return pathlib.Path(path)
        except OSError:
            pass
    pytest.skip("no sysfs attribute that reads shorter than its size")


@pytest.mark.parametrize("short_one", ["image", "reference"])
def test_short_read_fails_without_a_message(bin_dir, tmp_path, short_one):
    short = short_reading_file()
    full = tmp_path / "full.raw"
    full.write_bytes(bytes(os.stat(short).st_size))
    files = [short, full] if short_one == "image" else [full, short]
    result = framediff(bin_dir, "-n", files[0], "-m", files[1])
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", b"")


def test_unwritable_output_is_a_failure(bin_dir, tmp_path):
    write_files(tmp_path, {"a.raw": b"\x01", "b.raw": b"\x02"})
    with open("/dev/full", "wb") as full:
        result = framediff(bin_dir, *AB, cwd=tmp_path, stdout=full)
    assert result.returncode == 1
    assert result.stderr == b"framediff: cannot write the total: No space left on device\n"


def unprivileged():
    """A prefix that runs a command as a user whom permission bits stop (root is not one)."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is needed to drop root")
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


@pytest.mark.parametrize("unreadable", ["a.raw", "b.raw"])
def test_unreadable_file_reports_fopen(bin_dir, unreadable):
    prefix = unprivileged()
    for parent in [bin_dir / "framediff", *(bin_dir / "framediff").parents]:
        if prefix and not os.stat(parent).st_mode & 0o001:
            pytest.skip(f"{parent} is closed to other users")
    # tmp_path is closed to other users, but stat needs the way to the files open.
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o755)
        write_files(pathlib.Path(directory), {"a.raw": b"\x01", "b.raw": b"\x02"})
        os.chmod(pathlib.Path(directory) / unreadable, 0)
        result = framediff(bin_dir, *AB, cwd=directory, prefix=prefix)
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", b"fopen: Permission denied\n")


def test_out_of_memory_is_reported_not_a_crash(bin_dir, tmp_path):
    """Just below the smallest address-space limit it runs in, only the read buffers fail."""
    binary = (bin_dir / "framediff").read_bytes()
    if runner_prefix() or b"__asan_init" in binary or b"__tsan_init" in binary:
        pytest.skip("an emulator or a sanitizer needs address space of its own")
    write_files(tmp_path, {"a.raw": b"\x01" * 1000, "b.raw": b"\x03" * 1000})

    def outcome(limit):
        def limit_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        result = framediff(bin_dir, *AB, cwd=tmp_path, preexec_fn=limit_address_space)
        if b"error while loading shared libraries" in result.stderr:
            return "no start"
        if result.stderr == b"framediff: out of memory for 262144 bytes of read buffers\n":
            assert (result.returncode, result.stdout) == (1, b"")
            return "out of memory"
        assert (result.returncode, result.stdout, result.stderr) == (0, b"2000\n", b""), limit
        return "total"

    low, high = 0, 64 << 20
    assert outcome(high) == "total"
    while high - low > 16 << 10:
        middle = (low + high) // 2
        low, high = (low, middle) if outcome(middle) == "total" else (middle, high)
    assert outcome(low) == "out of memory"
