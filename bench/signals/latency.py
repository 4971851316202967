"""Measures how long the provisioning program takes to end after an interrupt or terminate
signal, in each phase of both flows: from the moment the signal is sent to the moment the
program's end is seen (its parent's waitpid). Each run goes through the end-to-end harness
(root and unshare needed): the simulator, private namespaces, a pseudo-terminal console.

    /usr/bin/python3 bench/signals/latency.py [--runs N] [--phase NAME ...] [build-dir]

build-dir is a release build tree (default build/release). Prints, per phase and signal,
the largest and the median latency of N runs (default 20) in milliseconds.
"""

import argparse
import signal
import statistics
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402
from test_signals import PHASES, run_phase  # noqa: E402

SIGNALS = [signal.SIGINT, signal.SIGTERM]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?", default=str(ROOT / "build" / "release"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--phase", action="append", choices=list(PHASES))
    args = parser.parse_args()
    problem = harness.namespace_problem()
    if problem is not None:
        sys.exit(f"latency: {problem}")
    program = Path(args.build_dir) / "bin" / "vesk-provisioning"

    print(f"{'phase':<20} {'signal':<8} {'max ms':>8} {'median ms':>10}  ({args.runs} runs each)")
    for name in args.phase or PHASES:
        for signum in SIGNALS:
            latencies = []
            for _ in range(args.runs):
                result = run_phase(program, PHASES[name], [signum])
                if result.returncode != PHASES[name]["status"] or result.exited_at is None:
                    sys.exit(f"latency: {name} {signum.name}: unexpected end {result.returncode}\n{result.stderr}")
                latencies.append((result.exited_at - result.signalled_at[-1]) * 1000)
            print(f"{name:<20} {signum.name:<8} {max(latencies):8.1f} {statistics.median(latencies):10.1f}",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
