#!/usr/bin/python3
"""Peak memory of the program under hostile answers, and how fast a signal ends it while a
name lookup never answers. Runs the real binary through the end-to-end harness (root and
private namespaces needed).

    VESK_BUILD_DIR=build/release bench/hostile/run.py [--runs N] [--part rss|latency|limits]

Peak RSS: GNU time's maximum resident set size for runs that end by themselves; the
kernel's VmHWM, read just before SIGTERM, for runs that the signal ends. Latency: from just
before SIGTERM is sent to the harness seeing the program's exit, over N runs (default 20).
Limits: when the probe and the claim poll give up while the name lookup hangs.
"""

import argparse
import os
import re
import signal
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import harness  # noqa: E402

FAST = ["--observe-interval=200ms"]
GIB = 1 << 30
CANNOT_REACH = "Cannot reach the Vesk Appstore yet"
HOSTILE = {"endless": {"endless": True}, "1GiB": {"huge": GIB}, "nested-1M": {"nested": 1_000_000},
           "2M-empty-lists": {"wide": 2_000_000},
           "8MiB-text": {"huge": (8 << 20) - 64}}


def vm_hwm_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read())[1])


def timed_run(binary, args, **kwargs) -> tuple[harness.RunResult, int]:
    with tempfile.NamedTemporaryFile(prefix="hostile-bench-", suffix=".rss") as out:
        result = harness.run(binary, args, runner=["/usr/bin/time", "-f", "%M", "-o", out.name], **kwargs)
        return result, int(Path(out.name).read_text().split()[-1])


def hwm_then_sigterm(seen: list[int]):
    def act(ctl):
        seen.append(vm_hwm_kib(ctl.pid))
        ctl.signal(signal.SIGTERM)
    return harness._Step("VmHWM, then SIGTERM", act)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--part", choices=["all", "rss", "latency", "limits"], default="all")
    args = parser.parse_args()
    binary = Path(os.environ.get("VESK_BUILD_DIR", ROOT / "build" / "release")) / "bin" / "vesk-provisioning"

    if args.part in ("all", "rss"):
        peak_rss(binary)
    if args.part in ("all", "latency"):
        signal_latency(binary, args.runs)
    if args.part in ("all", "limits"):
        limits_during_dns_stall(binary)
    return 0


DNS_STALL = {"sim_set": {"store_url_host": "store.vesk.test", "dns_blackhole": True},
             "etc_files": {"/etc/resolv.conf": b"nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"}}


def first_dns_query(live, since) -> bool:
    return any(r["server"] == "dns" for r in live.requests())


def peak_rss(binary) -> None:
    print("peak RSS (KiB), runs that end by themselves (GNU time %M):")
    result, rss = timed_run(binary, ["basic", *FAST], scenario="registers", timeout=90)
    print(f"  basic, normal run                          {rss:8d}  status {result.returncode}")
    for name, answer in HOSTILE.items():
        result, rss = timed_run(binary, ["claiming-token", *FAST], scenario="claim-after-polls",
                                sim_set={"overrides": {"GET /v2/vesk/appstore-url": answer}}, timeout=120)
        print(f"  snapd store URL answer {name:19} {rss:8d}  status {result.returncode}")
        result, rss = timed_run(binary, ["basic", *FAST], scenario="registers",
                                sim_set={"overrides": {f"POST {harness.REGISTRATION_PATH}": {"http": 400, **answer}}},
                                timeout=120)
        print(f"  snapd payload refusal {name:20} {rss:8d}  status {result.returncode}")

    print("peak RSS (KiB), claim-status answers, VmHWM just before SIGTERM:")
    for name, answer in [*HOSTILE.items(), ("nested-30k", {"nested": 30_000}), ("redirect-ftp", {"redirect": "ftp"})]:
        seen: list[int] = []
        harness.run(binary, ["claiming-token", *FAST], scenario="claim-after-polls", sim_set={"claim_script": [answer]},
                    steps=[(harness.on_stdout(CANNOT_REACH), hwm_then_sigterm(seen))], timeout=120)
        print(f"  claim status {name:29} {seen[0] if seen else -1:8d}")



def signal_latency(binary, runs: int) -> None:
    print(f"SIGTERM to exit while the store's name never resolves, {runs} runs (ms):")
    latencies = []
    for _ in range(runs):
        sent: list[float] = []

        def act(ctl, sent=sent):
            sent.append(time.time())
            ctl.signal(signal.SIGTERM)

        result = harness.run(
            binary, ["claiming-token", *FAST], scenario="claim-after-polls", **DNS_STALL,
            steps=[(first_dns_query, harness._Step("wait", lambda ctl: None)),
                   (harness.after(0.5), harness._Step("SIGTERM", act))],
            timeout=120)
        latencies.append((result.exited_at - sent[0]) * 1000)
    print(f"  max {max(latencies):.1f}  median {sorted(latencies)[len(latencies) // 2]:.1f}  "
          f"min {min(latencies):.1f}")


def limits_during_dns_stall(binary) -> None:
    """The probe's 5 s and the poll's 30 s, counted from the first query the name server swallows."""
    marks: dict[str, float] = {}

    def note(name):
        return harness._Step(name, lambda ctl: marks.setdefault(name, time.time()))

    harness.run(binary, ["claiming-token", *FAST], scenario="claim-after-polls", **DNS_STALL,
                steps=[(first_dns_query, note("query")),
                       (harness.on_stderr("No internet connection"), note("probe")),
                       (harness.on_stdout(CANNOT_REACH), note("poll")),
                       (harness.after(0.2), harness.send_signal(signal.SIGTERM))], timeout=120)
    print("time limits while the store's name never resolves (s after the first query):")
    print(f"  probe reports unreachable {marks['probe'] - marks['query']:.2f}  (limit 5)")
    print(f"  poll reports an error     {marks['poll'] - marks['query']:.2f}  (limit 30)")


if __name__ == "__main__":
    sys.exit(main())
