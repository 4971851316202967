"""Prints run.sh's figures: report.py (MIB FAST_JSON SLOW_JSON "RSS_KIB...")...

FAST_JSON holds hyperfine's results for framediff bytes, framediff rgb and cat; SLOW_JSON
those for numpy bytes and numpy rgb; RSS_KIB the five peak RSS values in that order.
"""

import json
import sys

NAMES = ["framediff bytes", "framediff rgb", "cat (read bound)", "numpy bytes", "numpy rgb"]


def report(mib, fast, slow, rss):
    results = [r for f in (fast, slow) for r in json.load(open(f))["results"]]
    means = [r["mean"] for r in results]
    # CPU time as well: on a busy machine wall time includes the wait for a core.
    cpu = [r["user"] + r["system"] for r in results]
    speed = [2 * int(mib) / 1024 / m for m in means]  # GiB/s over both files
    rss = [int(kib) / 1024 for kib in rss.split()]
    print(f"\n{mib} MiB pair: mean wall time, CPU time, throughput over both files, peak RSS")
    for name, m, c, s, r in zip(NAMES, means, cpu, speed, rss):
        print(f"  {name:17} {m * 1000:8.1f} ms {c * 1000:8.1f} ms {s:7.2f} GiB/s {r:7.1f} MiB")
    goals = [
        ("bytes / read bound", speed[0] / speed[2], 0.8),
        ("rgb / read bound", speed[1] / speed[2], 0.6),
        ("bytes / numpy bytes", speed[0] / speed[3], 5),
        ("rgb / numpy bytes", speed[1] / speed[3], 5),
        ("rgb / numpy rgb", speed[1] / speed[4], 5),
    ]
    for goal, ratio, target in goals:
        print(f"  {goal:20} {ratio:6.2f}x  goal >= {target}x: {'met' if ratio >= target else 'MISSED'}")
    for name, r in zip(NAMES[:2], rss):
        print(f"  {name} peak RSS {r:.1f} MiB  goal < 16 MiB: {'met' if r < 16 else 'MISSED'}")


if __name__ == "__main__":
    args = sys.argv[1:]
    for mib, fast, slow, rss in zip(*[iter(args)] * 4):
        report(mib, fast, slow, rss)
