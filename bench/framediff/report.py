"""Prints run.sh's figures: report.py PLATFORM (MIB FAST_JSON SLOW_JSON MEMORY)...

FAST_JSON holds hyperfine's results for framediff bytes, framediff rgb and cat A B; SLOW_JSON
those for numpy bytes and numpy rgb, or "-"; MEMORY one PEAK:ANON:FILE (KiB, memory.py) per
command in that order. Throughput is the bytes of both files over the median wall time.
"""

import json
import statistics
import sys

FAST = ["framediff bytes", "framediff rgb", "cat A B"]
SLOW = ["numpy bytes", "numpy rgb"]


def load(path):
    return [] if path == "-" else json.load(open(path))["results"]


def figures(result, mib):
    times = sorted(result["times"])
    median = statistics.median(times)
    quartiles = statistics.quantiles(times, n=4) if len(times) > 1 else [median] * 3
    return {
        "median": median,
        "speed": 2 * mib * 2**20 / median / 1e9,
        # Half the interquartile range, relative to the median.
        "noise": (quartiles[2] - quartiles[0]) / 2 / median,
        "runs": len(times),
    }


def main(platform, *args):
    rows = []
    details = []
    for mib, fast, slow, memory in zip(*[iter(args)] * 4):
        mib = int(mib)
        results = load(fast) + load(slow)
        names = FAST + (SLOW if slow != "-" else [])
        measured = [figures(r, mib) for r in results]
        cat = measured[2]["speed"]
        label = f"{mib} MiB" if mib < 1024 else f"{mib // 1024} GiB"
        cells = [f"{m['speed']:.2f} GB/s ({m['speed'] / cat:.2f}x cat)" for m in measured[:2]]
        rows.append(f"| {label} | {cells[0]} | {cells[1]} | {cat:.2f} GB/s |")
        details.append(f"\n{label} pair: median wall, half the interquartile range, runs, throughput; peak RSS")
        for name, m, mem in zip(names, measured, memory.split()):
            peak, anon, mapped = (int(x) / 1024 for x in mem.split(":"))
            details.append(
                f"  {name:16} {m['median'] * 1000:9.2f} ms  ±{m['noise'] * 100:4.1f}%  {m['runs']:4} runs"
                f"  {m['speed']:6.2f} GB/s   peak {peak:6.1f} MiB (anonymous {anon:.1f}, mapped file {mapped:.1f})"
            )
        if len(measured) == 5:
            details.append(
                f"  framediff / numpy: bytes {measured[0]['speed'] / measured[3]['speed']:.1f}x,"
                f" rgb {measured[1]['speed'] / measured[4]['speed']:.1f}x"
            )
    print(f"\nframediff on {platform}; warm page cache; throughput = bytes of both files / median wall\n")
    print("| frames | byte mode | rgb mode | `cat A B >/dev/null` |")
    print("|---|---|---|---|")
    print("\n".join(rows))
    print("\n".join(details))


if __name__ == "__main__":
    main(*sys.argv[1:])
