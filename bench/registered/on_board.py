"""The registered check measured on the emulated 64-bit Arm board of tests/board: the arm64
package's `vesk-provisioning basic` beside curl asking the same question on the same socket and
beside /bin/true, each run as its own process on the board, against responder.py.

    python3 bench/registered/on_board.py [ARM64_DEB]        (as root)

ARM64_DEB defaults to the one vesk-provisioning package in build/aarch64/packages (after
`cmake --preset aarch64 && cmake --build --preset aarch64 && cpack --preset aarch64`).
REGISTERED_BOARD_RUNS sets the timed runs per command (default 240), REGISTERED_BOARD_ROUNDS
the rounds they are split into (default 6), REGISTERED_BOARD_RSS_RUNS the peak-RSS samples per
command (default 30).

On the build machine it makes a board as the board test does (board.py's cached root and
module, the package installed) and adds the arm64 packages of curl (the root's libcurl4 version)
and GNU time (downloaded once into the boot cache), responder.py and a oneshot unit that runs
this same file with --inside, then boots the board and reads the results back from its disk. The
provisioning unit is masked: nothing else asks snapd anything. On the board the unit stops the
simulated snapd, starts responder.py on /run/snapd.socket, checks that each program takes the
registered path, then runs rounds in which the three commands take turns one run at a time (the
order rotating), timing each process from posix_spawn to wait4 and taking its CPU time from
wait4's resource usage, then turns of runs under GNU time for their peak RSS (see peak_rss); it
writes the medians and the ratios to curl and powers the board off. The working directory is
under build/ and goes when the run ends, however it ends.

The board is qemu's `virt` machine emulated by TCG on the build machine: what is measured is
each program on an emulated processor, which weighs on work done by instructions (loading and
relocating libraries, first of all) more than a real board would.
"""

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOCKET = "/run/snapd.socket"
CURL_ARGS = ("--unix-socket", SOCKET, "-H", "Accept: application/x.ubuntu.assertion",
             "http://localhost/v2/model/serial")
SERIAL_LINE = "serial: VSK-7Q4M-0001"
COMMANDS = {
    "vesk-provisioning": ("/usr/bin/vesk-provisioning", "basic"),
    "curl": ("/usr/bin/curl", *CURL_ARGS),
    "true": ("/bin/true",),
}
TIME = "/usr/bin/time"  # GNU time, from its arm64 package as curl
WARMUP = 5  # untimed runs of each command before the first round
RESULTS = "var/lib/vesk-bench/results.json"
FAILURE = "var/lib/vesk-bench/failure"
# On the board, this file and responder.py are in BENCH_DIR/bench/registered, as in the checkout, and
# BENCH_DIR/sim is the simulator that responder.py takes the assertion from.
BENCH_DIR = "opt/vesk-bench"
GOAL_WALL, GOAL_RSS = 0.4, 0.3


# -- on the board ----------------------------------------------------------------------------------

def inside(runs: int, rounds: int, rss_runs: int) -> int:
    """Measures on the booted board; the unit that runs this powers the board off after it."""
    out = Path("/") / RESULTS
    out.parent.mkdir(parents=True, exist_ok=True)
    responder = None
    try:
        subprocess.run(["systemctl", "stop", "snapd.socket", "snapd.service"], check=True, timeout=120)
        ready = out.parent / "responder.ready"
        ready.unlink(missing_ok=True)
        responder = subprocess.Popen(["/usr/bin/python3", f"/{BENCH_DIR}/bench/registered/responder.py", SOCKET,
                                      str(ready)])
        deadline = time.monotonic() + 60
        while not ready.exists():
            if responder.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the stand-in for snapd did not start")
            time.sleep(0.05)
        check_registered_path()
        results = measure(runs, rounds, rss_runs)
        results["board"] = {"kernel": os.uname().release, "machine": os.uname().machine,
                            "cpus": os.cpu_count()}
        out.write_text(json.dumps(results))
        return 0
    except Exception as error:  # anything that stops the run is reported back
        (Path("/") / FAILURE).write_text(f"{type(error).__name__}: {error}\n")
        return 1
    finally:
        if responder is not None:
            responder.kill()
            responder.wait()
        os.sync()


def check_registered_path() -> None:
    """Each program does what is measured: vesk-provisioning ends at once, silently, with
    status 0; curl gets the assertion."""
    result = subprocess.run(COMMANDS["vesk-provisioning"], capture_output=True, text=True, timeout=60,
                            stdin=subprocess.DEVNULL)
    if result.returncode != 0 or result.stdout or result.stderr:
        raise RuntimeError(f"vesk-provisioning did not take the registered path: status {result.returncode}, "
                           f"output {(result.stdout + result.stderr)[-2000:]!r}")
    result = subprocess.run((*COMMANDS["curl"][:1], "-fsS", *COMMANDS["curl"][1:]), capture_output=True,
                            text=True, timeout=60, stdin=subprocess.DEVNULL)
    if result.returncode != 0 or SERIAL_LINE not in result.stdout.splitlines():
        raise RuntimeError(f"curl got no assertion: status {result.returncode}, {result.stderr[-2000:]!r}")


def spawn(argv: tuple[str, ...], null: int) -> tuple[float, float]:
    """One run of a command, its output discarded: wall seconds from its start to its end and
    CPU seconds (user and system), as wait4 reports them."""
    actions = [(os.POSIX_SPAWN_DUP2, null, fd) for fd in (0, 1, 2)]
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv[0]} ended with status {os.waitstatus_to_exitcode(status)}")
    return wall, usage.ru_utime + usage.ru_stime


def peak_rss(argv: tuple[str, ...], null: int) -> int:
    """The peak RSS in KiB of one run of a command, started by GNU time. A process that this
    one started itself would not do: glibc's posix_spawn runs the child in the parent's memory
    until it execs, and the kernel counts that memory's peak (this Python's, some 10 MiB) in
    the child's ru_maxrss. GNU time, small, forks and takes ru_maxrss from wait4 (wait3)."""
    out = Path("/run/vesk-bench-rss")
    spawn((TIME, "-f", "%M", "-o", str(out), *argv), null)
    return int(out.read_text().split()[-1])


def measure(runs: int, rounds: int, rss_runs: int) -> dict:
    """Rounds in which the commands take turns one run at a time, the order rotating at each
    turn, so that whatever else the machine does weighs on all alike, then turns of peak-RSS
    samples. The wall ratio is the median of the rounds' ratios of medians; CPU and peak RSS
    ratios are of the medians."""
    names = list(COMMANDS)
    per_round = -(-runs // rounds)
    samples = {name: {"wall": [], "cpu": [], "rss": []} for name in names}
    round_walls = []
    with open(os.devnull, "r+b") as null:
        for _ in range(WARMUP):
            for name in names:
                spawn(COMMANDS[name], null.fileno())
        for _ in range(rounds):
            walls = {name: [] for name in names}
            for turn in range(per_round):
                for i in range(len(names)):
                    name = names[(i + turn) % len(names)]
                    wall, cpu = spawn(COMMANDS[name], null.fileno())
                    walls[name].append(wall)
                    samples[name]["cpu"].append(cpu)
            for name in names:
                samples[name]["wall"] += walls[name]
            round_walls.append({name: statistics.median(walls[name]) for name in names})
        for turn in range(rss_runs):
            for i in range(len(names)):
                name = names[(i + turn) % len(names)]
                samples[name]["rss"].append(peak_rss(COMMANDS[name], null.fileno()))
    medians = {name: {kind: statistics.median(values) for kind, values in kinds.items()}
               for name, kinds in samples.items()}
    ratios = {}
    for name in names:
        if name == "curl":
            continue
        ratios[name] = {
            "wall": statistics.median(r[name] / r["curl"] for r in round_walls),
            "wall_rounds": [r[name] / r["curl"] for r in round_walls],
            "cpu": medians[name]["cpu"] / medians["curl"]["cpu"] if medians["curl"]["cpu"] else None,
            "rss": medians[name]["rss"] / medians["curl"]["rss"],
        }
    return {"runs": per_round * rounds, "rounds": rounds, "rss_runs": rss_runs, "medians": medians, "ratios": ratios,
            "max_rss": {name: max(samples[name]["rss"]) for name in names}}


# -- on the build machine --------------------------------------------------------------------------

CHECKOUT = Path(__file__).resolve().parents[2]
UNIT_NAME = "vesk-registered-bench.service"


def bench_unit(runs: int, rounds: int, rss_runs: int) -> str:
    return f"""[Unit]
Description=Registered check benchmark (vesk-provisioning, curl, /bin/true)
After=multi-user.target
# The results are on the disk, synced, when it ends: nothing is left to stop in order.
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
ExecStart=/usr/bin/python3 /{BENCH_DIR}/bench/registered/on_board.py --inside {runs} {rounds} {rss_runs}
TimeoutStartSec=1800

[Install]
WantedBy=multi-user.target
"""


def tool_packages(root: Path) -> list[Path]:
    """The arm64 packages of curl, of the version of the root's libcurl4, and of GNU time, from
    the boot cache (downloaded on first use)."""
    from board import ARCH, run  # the board's machinery: only on the build machine
    from debian_root import RootError, cached, digest

    version = run("dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f=${Version}", "libcurl4").stdout.strip()
    wanted = (f"curl:{ARCH}={version}", f"time:{ARCH}")

    def download(out: Path) -> None:
        try:
            run("apt-get", "download", "-qq", *wanted, cwd=out)
        except RootError:
            run("apt-get", "update", "-qq")  # the lists may be older than the root's libcurl4
            run("apt-get", "download", "-qq", *wanted, cwd=out)

    entry = cached(f"bench-tools-{ARCH}-{digest(wanted)}", download)
    return [next(entry.glob(f"{name}_*.deb")) for name in ("curl", "time")]


def prepare(work: Path, deb: Path, runs: int, rounds: int, rss_runs: int) -> Path:
    """The board's root: board.py's test root with curl and GNU time, the stand-in, this file
    and the unit, the provisioning unit masked."""
    from board import prepare_root
    from debian_root import UNIT, install_debs

    root = prepare_root(work / "root", deb)
    install_debs(root, tool_packages(root))
    bench = root / BENCH_DIR
    (bench / "bench/registered").mkdir(parents=True)
    for name in ("responder.py", "on_board.py"):
        shutil.copy(Path(__file__).parent / name, bench / "bench/registered" / name)
    (bench / "sim").symlink_to("/opt/vesk-sim")  # where prepare_root put the simulator
    units = root / "etc/systemd/system"
    (units / UNIT).symlink_to("/dev/null")
    (units / UNIT_NAME).write_text(bench_unit(runs, rounds, rss_runs))
    (units / "multi-user.target.wants").mkdir(exist_ok=True)
    (units / "multi-user.target.wants" / UNIT_NAME).symlink_to(f"/etc/systemd/system/{UNIT_NAME}")
    (root / RESULTS).parent.mkdir(parents=True, exist_ok=True)
    return root


def table(results: dict, deb: Path) -> str:
    board = results["board"]
    medians, ratios = results["medians"], results["ratios"]
    lines = [f"package: {deb}",
             f"board: qemu virt (TCG), {board['cpus']} CPUs, {board['machine']}, Linux {board['kernel']}",
             f"{'command':<18} {'runs':>5} {'median wall ms':>14} {'median CPU ms':>13}"
             f" {'median peak RSS KiB':>19} {'(max)':>7} {'(runs)':>6}"]
    for name, m in medians.items():
        lines.append(f"{name:<18} {results['runs']:5d} {m['wall'] * 1e3:14.2f} {m['cpu'] * 1e3:13.2f}"
                     f" {m['rss']:19.0f} {results['max_rss'][name]:7d} {results['rss_runs']:6d}")
    lines.append("ratios to curl (wall: the median of the rounds' ratios of medians; CPU and peak RSS:"
                 " of the medians)")
    for name, r in ratios.items():
        cpu = f"{r['cpu']:.2f}" if r["cpu"] is not None else "-"
        lines.append(f"  {name:<18} wall {r['wall']:.2f} (rounds: {', '.join(f'{x:.2f}' for x in r['wall_rounds'])})"
                     f"  CPU {cpu}  peak RSS {r['rss']:.2f}")
    wall, rss = ratios["vesk-provisioning"]["wall"], ratios["vesk-provisioning"]["rss"]
    lines.append(f"goal: wall <= {GOAL_WALL:.2f}: {wall:.2f} {'met' if wall <= GOAL_WALL else 'NOT MET'};"
                 f" peak RSS <= {GOAL_RSS:.2f}: {rss:.2f} {'met' if rss <= GOAL_RSS else 'NOT MET'}")
    return "\n".join(lines)


def outside(argv: list[str]) -> int:
    sys.path[:0] = [str(CHECKOUT / "tests/board"), str(CHECKOUT / "tests")]
    from board import Board
    from debian_root import one_package, remove_tree

    if len(argv) > 1 or (argv and argv[0].startswith("-")):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("needs root (the board's root is made with chroot and dpkg)", file=sys.stderr)
        return 2
    for tool in ("qemu-system-aarch64", "swtpm", "debugfs", "mkfs.ext4"):
        if shutil.which(tool) is None:
            print(f"missing: {tool}", file=sys.stderr)
            return 2
    runs = int(os.environ.get("REGISTERED_BOARD_RUNS", "240"))
    rounds = int(os.environ.get("REGISTERED_BOARD_ROUNDS", "6"))
    rss_runs = int(os.environ.get("REGISTERED_BOARD_RSS_RUNS", "30"))
    if not 1 <= rounds <= runs or rss_runs < 1:
        print("REGISTERED_BOARD_RUNS >= REGISTERED_BOARD_ROUNDS >= 1 and REGISTERED_BOARD_RSS_RUNS >= 1, please",
              file=sys.stderr)
        return 2
    deb = Path(argv[0]).resolve() if argv else one_package("arm64", "build/aarch64/packages")
    if not deb.is_file():
        print(f"no such package: {deb}", file=sys.stderr)
        return 2

    # A termination ends the run like an interruption: the board and the working directory go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    (CHECKOUT / "build").mkdir(exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="registered-board-", dir=CHECKOUT / "build"))
    try:
        root = prepare(work, deb, runs, rounds, rss_runs)
        board = Board(work / "board", root)
        prepared = time.monotonic() - started
        boot = board.boot()
        try:
            status = boot.wait_exit(timeout=600 + (runs + rss_runs) * 3)
        finally:
            boot.kill()
        text = board.read(RESULTS)
        if text is None:
            failure = board.read(FAILURE) or "no results and no failure recorded"
            print(f"the board measured nothing: {failure.strip()}\n--- console ---\n{boot.console()[-4000:]}",
                  file=sys.stderr)
            return 1
    finally:
        remove_tree(work)
    if status != 0:
        print(f"qemu ended with status {status}", file=sys.stderr)
    print(table(json.loads(text), deb))
    print(f"time: {time.monotonic() - started:.0f} s in all, the working directory removed ({prepared:.0f} s to "
          f"prepare the board, then {boot.milestones(None, None)})")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inside"]:
        sys.exit(inside(*map(int, sys.argv[2:5])))
    sys.exit(outside(sys.argv[1:]))
