"""Starts the kill trials (trials.py) inside one end-to-end namespace and prints their report.
See run.sh."""

import os
import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402


def main() -> int:
    trials = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else random.randrange(1 << 32)
    build = Path(os.environ.get("VESK_BUILD_DIR", ROOT / "build" / "asan"))
    problem = harness.namespace_problem()
    if problem is not None:
        print(problem, file=sys.stderr)
        return 1
    # Each trial takes well under a second; the bound only stops a run that went wrong.
    result = harness.run(build / "bin" / "vesk-provisioning",
                         [str(Path(__file__).with_name("trials.py")), str(trials), str(seed)],
                         exec_path=harness.PYTHON, scenario="claim-pending", timeout=60 + 3 * trials)
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    return result.returncode if result.returncode is not None else 1


if __name__ == "__main__":
    sys.exit(main())
