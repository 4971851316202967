"""Peak memory of one command: memory.py COMMAND...

Prints PEAK:ANON:FILE in KiB, read from /proc/PID/status while the command runs: VmHWM, the
peak of its resident set, and the largest anonymous (RssAnon) and file-backed (RssFile) parts
of it seen. RssFile counts the page cache as far as the command has it mapped; those pages
belong to the page cache whether mapped or not. The command runs under strace, which holds it
for a moment at exit_group so that the last sample sees its final high-water mark (the
resident set of a fork kept across exec would make wait4's figure the parent's).
"""

import os
import subprocess
import sys
import time


def fields(pid: int) -> dict[str, int]:
    try:
        with open(f"/proc/{pid}/status") as f:
            lines = f.read().splitlines()
    except OSError:
        return {}
    return {k: int(v.split()[0]) for k, _, v in (line.partition(":") for line in lines) if v.strip().endswith("kB")}


def child_of(parent: int) -> int | None:
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            status = fields_text(int(entry))
            if f"\nPPid:\t{parent}\n" in status:
                return int(entry)
    return None


def fields_text(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/status") as f:
            return f.read()
    except OSError:
        return ""


def executable(pid: int) -> str:
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return ""


def main(command):
    strace = os.path.realpath("/usr/bin/strace")
    tracer = subprocess.Popen(
        ["strace", "-qq", "-o", "/dev/null", "-e", "trace=exit_group", "-e", "inject=exit_group:delay_enter=50000", *command],
        stdout=subprocess.DEVNULL,
    )
    peak = {"VmHWM": 0, "RssAnon": 0, "RssFile": 0}
    pid = None
    while tracer.poll() is None:
        if pid is None:
            pid = child_of(tracer.pid)
        if pid is not None:
            status = fields(pid)
            # Until exec, the child is still a copy of strace.
            if status and executable(pid) != strace:
                for name in peak:
                    peak[name] = max(peak[name], status.get(name, 0))
        time.sleep(0.0002)
    print(f"{peak['VmHWM']}:{peak['RssAnon']}:{peak['RssFile']}")


if __name__ == "__main__":
    main(sys.argv[1:])
