"""The kill trials, run inside the harness's namespace by bench.py: the program is installed
at /usr/bin/vesk-provisioning, the simulator answers on /run/snapd.socket and never sees the
token claimed, and /var/lib/snapd is this run's own directory.

    trials.py TRIALS SEED
"""

import os
import random
import re
import signal
import statistics
import subprocess
import sys
import time

PROGRAM = "/usr/bin/vesk-provisioning"
STATE = "/var/lib/snapd"
TOKEN_FILE = STATE + "/claiming-token"
ARGV = [PROGRAM, "claiming-token", "--reset-token", "--poll-interval=1h"]
WELL_FORMED = re.compile(rb"[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}\n")
BANNER_TOKEN = re.compile(rb"^\| {12}(\S{14}) {12}\|$", re.M)
TEMPORARY = re.compile(r"\.claiming-token\.[A-Za-z0-9]{6}")
SEEDED = re.compile(rb"Snapd has installed initial applications\n")  # the line before the token
CALIBRATION_RUNS = 20
START_LIMIT = 20.0  # seconds a start may take to show its banner


def start() -> subprocess.Popen:
    return subprocess.Popen(ARGV, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def kill(proc: subprocess.Popen) -> bytes:
    """Kills the program and returns what it wrote on standard output."""
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    os.set_blocking(proc.stdout.fileno(), True)
    out = proc.stdout.read()
    proc.stdout.close()
    return out


def read_until(proc: subprocess.Popen, pattern: re.Pattern, out: bytes = b"") -> bytes:
    """Reads standard output until `pattern` shows in it."""
    began = time.monotonic()
    os.set_blocking(proc.stdout.fileno(), False)
    while not pattern.search(out):
        if time.monotonic() - began > START_LIMIT or proc.poll() is not None:
            raise RuntimeError(f"no {pattern.pattern!r} from {ARGV}: {out!r}")
        chunk = proc.stdout.read()
        out += chunk or b""
        if not chunk:
            time.sleep(0.0002)
    return out


def temporaries() -> list[str]:
    return sorted(name for name in os.listdir(STATE) if TEMPORARY.fullmatch(name))


def token_file() -> bytes | None:
    try:
        with open(TOKEN_FILE, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def full_start() -> tuple[float, float]:
    """A start that is killed only after its banner: the times to the line before the token
    and from there to the banner."""
    began = time.monotonic()
    proc = start()
    out = read_until(proc, SEEDED)
    seeded = time.monotonic()
    read_until(proc, BANNER_TOKEN, out)
    kill(proc)
    return seeded - began, time.monotonic() - seeded


def main() -> int:
    trials, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)

    # The token is made and written between the line that snapd has seeded and the banner.
    times = [full_start() for _ in range(CALIBRATION_RUNS)]
    to_seeded = statistics.median(t[0] for t in times)
    to_banner = statistics.median(t[1] for t in times)

    counts = dict(alive_at_kill=0, banner_shown=0, token_missing=0, torn=0, banner_not_in_file=0,
                  left_temporaries=0, temporaries_after_next_start=0, next_starts=0)
    for _ in range(trials):
        proc = start()
        if rng.random() < 0.2:
            # Anywhere in the start.
            time.sleep(rng.uniform(0, 1.2 * (to_seeded + to_banner)))
        else:
            # Anywhere between the line before the token and a while after the banner.
            read_until(proc, SEEDED)
            time.sleep(rng.uniform(0, 1.5 * to_banner))
        counts["alive_at_kill"] += proc.poll() is None
        out = kill(proc)

        content = token_file()
        shown = BANNER_TOKEN.search(out)
        if content is None:
            counts["token_missing"] += 1
        elif not WELL_FORMED.fullmatch(content):
            counts["torn"] += 1
            print(f"torn token file: {content!r}")
        if shown:
            counts["banner_shown"] += 1
            if content != shown.group(1) + b"\n":
                counts["banner_not_in_file"] += 1
                print(f"banner showed {shown.group(1)!r}, file holds {content!r}")
        if temporaries():
            counts["left_temporaries"] += 1
            # The next start removes them when it writes; it is not killed before its banner.
            full_start()
            counts["next_starts"] += 1
            if left := temporaries():
                counts["temporaries_after_next_start"] += 1
                print(f"temporaries after the next start: {left}")

    print(f"seed={seed} trials={trials} median time to the line before the token "
          f"{to_seeded * 1000:.1f}ms, from there to the banner {to_banner * 1000:.1f}ms")
    for key, value in counts.items():
        print(f"{key}={value}")
    bad = counts["torn"] + counts["banner_not_in_file"] + counts["temporaries_after_next_start"]
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
