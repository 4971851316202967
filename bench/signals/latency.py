"""Measures how long the provisioning program takes to end after an interrupt or terminate
signal, in each phase of both flows: from the moment the signal is sent to the moment the
program's end is seen (its parent's waitpid). Each run goes through the end-to-end harness
(root and unshare needed): the simulator, private namespaces, a pseudo-terminal console.

    /usr/bin/python3 bench/signals/latency.py [--runs N] [--phase NAME ...] [build-dir]

build-dir is a release build tree (default build/release). Prints, per phase and signal,
the largest and the median latency of N runs (default 20) in milliseconds. The cleanup's rows
(the claiming-token flow's token reported expired) measure from the signal that ends it: the
second one during the countdown, or the first one in the wait after the accepted reboot command.
"""

import argparse
import signal
import statistics
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402
from expect import CLAIM_AT_ONCE, FAST  # noqa: E402
from harness import after, on_reboot, on_stdout, send_signal  # noqa: E402
from test_signals import PHASES, run_phase  # noqa: E402

SIGNALS = [signal.SIGINT, signal.SIGTERM]

# Each cleanup row: when to send the signals (the last one is measured) and the exit status.
CLEANUP = {
    "cleanup-2nd-signal": dict(at=[on_stdout("Rebooting in 5"), after(0.5)], status=1),
    "cleanup-reboot-wait": dict(at=[on_reboot()], status=0),
}


def run_cleanup(program, row: dict, signum):
    steps = [(when, send_signal(signum)) for when in row["at"]]
    return harness.run(program, ["claiming-token", *FAST], scenario="claim-expired", sim_set=CLAIM_AT_ONCE,
                       steps=steps, timeout=30)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?", default=str(ROOT / "build" / "release"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--phase", action="append", choices=[*PHASES, *CLEANUP])
    args = parser.parse_args()
    problem = harness.namespace_problem()
    if problem is not None:
        sys.exit(f"latency: {problem}")
    program = Path(args.build_dir) / "bin" / "vesk-provisioning"

    print(f"{'phase':<20} {'signal':<8} {'max ms':>8} {'median ms':>10}  ({args.runs} runs each)")
    for name in args.phase or [*PHASES, *CLEANUP]:
        row = PHASES.get(name) or CLEANUP[name]
        for signum in SIGNALS:
            latencies = []
            for _ in range(args.runs):
                if name in PHASES:
                    result = run_phase(program, row, [signum])
                else:
                    result = run_cleanup(program, row, signum)
                if result.returncode != row["status"] or result.exited_at is None:
                    sys.exit(f"latency: {name} {signum.name}: unexpected end {result.returncode}\n{result.stderr}")
                latencies.append((result.exited_at - result.signalled_at[-1]) * 1000)
            print(f"{name:<20} {signum.name:<8} {max(latencies):8.1f} {statistics.median(latencies):10.1f}",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
