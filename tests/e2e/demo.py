"""The demo: the real program on the simulated device, as the operator at its console sees it.

    /usr/bin/python3 tests/e2e/demo.py [basic | store-down | claiming-token] --binary PATH

Standard output and standard error are copied to this terminal as they come, and when this
terminal is a real one it also serves as the device's console: the start banner appears on
it, and in the claiming-token story Alt+R on the keyboard resets the token (the fake reboot
then ends the demo). Without a terminal the console's output is copied here too.
"""

import argparse
import json
import os
import sys
import termios

import harness
from harness import kill_program, on_reboot

sys.path.insert(0, str(harness.ROOT / "sim"))
from vesk_sim import DEMO_SCALE  # noqa: E402

# name: (what the viewer sees, program arguments, simulator scenario, knobs). The simulator
# runs at its demo pace (times x3): seeding takes 3 s, registration 6 s.
STORIES = {
    "basic": (
        "a device that seeds, takes the payload and registers",
        ["basic", "--observe-interval", "2s"], "registers", {},
    ),
    "store-down": (
        "a device whose Appstore is unreachable for its first 24 s; registration waits for it",
        # The connectivity watch probes every 30 s, so the store comes back before the
        # second probe and registration finishes just after it.
        ["basic", "--observe-interval", "2s"], "store-down-then-up",
        {"store_down_for": 8.0, "register_after": 4.0, "retry_every": 2.0},
    ),
    "claiming-token": (
        "the token flow: a person enters the token in the Appstore at the second poll",
        ["claiming-token", "--observe-interval", "2s", "--poll-interval", "20s"], "claim-after-polls",
        {"claim_polls": 1, "ttl_seconds": 900},
    ),
}


def main() -> int:
    parser = argparse.ArgumentParser(description="Run the provisioning program on the simulated device.")
    parser.add_argument("story", nargs="?", default="basic", choices=list(STORIES))
    parser.add_argument("--binary", required=True, help="the vesk-provisioning program to run")
    parser.add_argument("--timeout", type=float, default=120.0)
    args = parser.parse_args()
    description, argv, scenario, knobs = STORIES[args.story]

    problem = harness.namespace_problem()
    if problem is not None:
        print(f"demo: {problem}", file=sys.stderr)
        return 1
    terminal = os.isatty(0) and os.isatty(1)

    def show(label, data):
        text = data.decode("utf-8", "replace")
        if label == "console":  # only copied when the console is not this terminal
            text = text.replace("\r\n", "\n")
        elif terminal:  # the program may have put the console, this terminal, in raw mode
            text = text.replace("\n", "\r\n")
        sys.stdout.write(text)
        sys.stdout.flush()

    print(f"demo: {description}\n      vesk-provisioning {' '.join(argv)}\n", flush=True)
    saved = termios.tcgetattr(0) if terminal else None
    try:
        result = harness.run(args.binary, argv, scenario=scenario, sim_set=knobs, scale=DEMO_SCALE,
                             console=f"tty:{os.ttyname(0)}" if terminal else "pty", echo=show,
                             steps=[(on_reboot(), kill_program())], timeout=args.timeout, check_timeout=False)
    finally:
        if saved is not None:  # a program killed in raw mode leaves the terminal raw
            termios.tcsetattr(0, termios.TCSANOW, saved)
    summary = [f"\ndemo: the program ended with status {result.returncode}"
               + (" (stopped at the reboot, which a device would have done)" if result.reboot_calls else "")
               + (f" (stopped after {args.timeout:.0f} s)" if result.timed_out else "")]
    for payload in result.payloads:
        summary.append("demo: payload handed to snapd:\n" + json.dumps(json.loads(payload), indent=2))
    print("\n".join(summary), file=sys.stderr)
    return 0 if result.returncode == 0 or result.reboot_calls else 1


if __name__ == "__main__":
    sys.exit(main())
