#!/usr/bin/env bash
# Measures the path every boot of a registered device takes: `vesk-provisioning basic` asks
# snapd for the serial assertion, finds one and ends silently. It is compared, in one run and
# against the same snapd stand-in, with curl asking the same question on the same socket and
# with /bin/true (the cost of starting a process at all): whole-process wall time and CPU time
# (hyperfine), peak RSS (GNU time), instructions (perf stat, or callgrind where the machine has
# no performance counters), then the ratios to curl (goals: wall time at most 0.4, peak RSS at
# most 0.3).
#
# Usage: bench/registered/run.sh [--profile] [build-dir [baseline-build-dir]]
#   build-dir           a release build tree (default build/release)
#   baseline-build-dir  another release build tree measured in the same run, e.g. one of the
#                       main branch, shown as "baseline"
#   --profile           also show where each program spends its time: system calls (strace -c
#                       -f -w), dynamic loading (LD_DEBUG=statistics) and the shared objects it
#                       has mapped when it ends
# REGISTERED_BENCH_RUNS sets the timed runs per command (default 300), split into
# REGISTERED_BENCH_ROUNDS rounds (default 6); REGISTERED_BENCH_RSS_RUNS the peak-RSS samples
# per command (default 30); REGISTERED_BENCH_COUNT_RUNS the instruction counts per command
# (default 3).
#
# The program's socket path is fixed (/run/snapd.socket), so everything runs in a private
# mount namespace (root and unshare needed) with a tmpfs on /run that holds the stand-in's
# socket: responder.py, one select loop answering every request with the serial assertion.
#
# on_board.py measures the same three commands on the emulated 64-bit Arm board of tests/board
# (qemu `virt`, the arm64 package and curl's arm64 package installed on Debian 12): the board
# boots, runs them in turns against responder.py (wall time from posix_spawn to wait4, CPU time
# and peak RSS from wait4) and powers off; the script prints the medians and the ratios to curl.
# Run as root: `python3 bench/registered/on_board.py [arm64 .deb]`.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
socket=/run/snapd.socket
curl_args=(--unix-socket "$socket" -H 'Accept: application/x.ubuntu.assertion'
  http://localhost/v2/model/serial)

if [[ ${1-} != --inside ]]; then
  profile=0
  if [[ ${1-} == --profile ]]; then profile=1; shift; fi
  build=$(realpath "${1:-build/release}")
  baseline=""
  if [[ -n ${2-} ]]; then baseline=$(realpath "$2"); fi
  for tool in hyperfine /usr/bin/time curl unshare "$python" "$build/bin/vesk-provisioning" \
    ${baseline:+"$baseline/bin/vesk-provisioning"}; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
  ((profile == 0)) || command -v strace >/dev/null || { echo "missing: strace" >&2; exit 1; }
  [[ $(id -u) -eq 0 ]] || { echo "needs root (a private mount namespace)" >&2; exit 1; }
  exec unshare -m --propagation private "$0" --inside "$profile" "$build" "$baseline"
fi
profile=$2
program=$3/bin/vesk-provisioning
baseline=${4:+$4/bin/vesk-provisioning}
runs=${REGISTERED_BENCH_RUNS:-300}
rounds=${REGISTERED_BENCH_ROUNDS:-6}
rss_runs=${REGISTERED_BENCH_RSS_RUNS:-30}
count_runs=${REGISTERED_BENCH_COUNT_RUNS:-3}

mount -t tmpfs -o mode=0755 tmpfs /run
work=$(mktemp -d "${TMPDIR:-/tmp}/registered-bench.XXXXXX")
"$python" "$here/responder.py" "$socket" "$work/ready" &
responder=$!
trap 'kill "$responder" 2>/dev/null || true; wait "$responder" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [[ -e $work/ready ]] && break; sleep 0.05; done
[[ -e $work/ready ]] || { echo "the stand-in did not start" >&2; exit 1; }

# The commands measured, by name, as shell words (hyperfine splits them the same way).
declare -A commands
names=()
add() {
  local name=$1
  shift
  names+=("$name")
  printf -v "commands[$name]" '%q ' "$@"
}
add vesk-provisioning "$program" basic
[[ -z $baseline ]] || add baseline "$baseline" basic
add curl curl "${curl_args[@]}"
add true /bin/true
# The words of the command `name` into the array `command`.
words() { eval "command=(${commands[$1]})"; }

# Every command must do what is measured: the programs end at once, silently, with status 0;
# curl gets the assertion.
for name in "${names[@]}"; do
  [[ $name == vesk-provisioning || $name == baseline ]] || continue
  words "$name"
  if ! output=$("${command[@]}" 2>&1) || [[ -n $output ]]; then
    echo "$name did not take the registered path: $output" >&2
    exit 1
  fi
done
curl -fsS "${curl_args[@]}" | grep -q '^serial: VSK-7Q4M-0001$' || { echo "curl got no assertion" >&2; exit 1; }

# The runs are split into rounds that rotate which command goes first, so that a change of load
# on a shared machine weighs on all alike; the ratios are also taken round by round.
per_round=$(((runs + rounds - 1) / rounds))
for round in $(seq "$rounds"); do
  arguments=()
  for i in "${!names[@]}"; do
    name=${names[$(((i + round) % ${#names[@]}))]}
    arguments+=(-n "$name" "${commands[$name]}")
  done
  hyperfine -N --warmup 10 --runs "$per_round" --style none --export-json "$work/wall-$round.json" \
    "${arguments[@]}" >&2
done

for name in "${names[@]}"; do
  words "$name"
  for _ in $(seq "$rss_runs"); do
    /usr/bin/time -f %M "${command[@]}" 2>&1 >/dev/null | tail -n 1
  done >"$work/rss-$name"
done

# Instructions in user space: from the performance counters where the machine has them, else
# counted by callgrind (the same instructions, executed on valgrind's simulated processor).
counter=none
if perf stat -x, -e instructions:u /bin/true 2>&1 >/dev/null | grep -q '^[0-9]'; then
  counter=perf
elif command -v valgrind >/dev/null; then
  counter=callgrind
fi
for name in "${names[@]}"; do
  words "$name"
  for _ in $(seq "$count_runs"); do
    case $counter in
      perf) perf stat -x, -e instructions:u "${command[@]}" 2>&1 >/dev/null | grep -o '^[0-9]*' ;;
      callgrind) valgrind --tool=callgrind --callgrind-out-file=/dev/null "${command[@]}" 2>&1 \
        >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p' ;;
    esac
  done >"$work/instructions-$name"
done

"$python" - "$work" "$rounds" "$program" "$baseline" "$counter" "${names[@]}" <<'PY'
import json, statistics, sys

work, rounds, program, baseline, counter, *names = sys.argv[1:]
rounds = int(rounds)
times = {name: [] for name in names}
cpu = {name: [] for name in names}
round_ratios = {name: [] for name in names}
for round_ in range(1, rounds + 1):
    results = {r["command"]: r for r in json.load(open(f"{work}/wall-{round_}.json"))["results"]}
    for name in names:
        times[name] += results[name]["times"]
        cpu[name].append(results[name]["user"] + results[name]["system"])  # the round's means
        round_ratios[name].append(results[name]["median"] / results["curl"]["median"])
rss = {name: [int(line) for line in open(f"{work}/rss-{name}")] for name in names}
counts = {name: [int(line) for line in open(f"{work}/instructions-{name}") if line.strip()]
          for name in names}

def median(values):
    return statistics.median(values) if values else float("nan")

print(f"program: {program}")
if baseline:
    print(f"baseline: {baseline}")
print(f"{'command':<18} {'runs':>5} {'mean ms':>8} {'± ms':>6} {'median':>7} {'min':>6}"
      f" {'user+sys ms':>11}  {'peak RSS KiB':>12} {'(max)':>7}  instructions ({counter})")
for name in names:
    t = [x * 1e3 for x in times[name]]
    n = f"{median(counts[name]) / 1e6:.2f} M" if counts[name] else "-"
    print(f"{name:<18} {len(t):5d} {statistics.mean(t):8.2f} {statistics.stdev(t):6.2f}"
          f" {statistics.median(t):7.2f} {min(t):6.2f} {statistics.mean(cpu[name]) * 1e3:11.2f}"
          f"  {median(rss[name]):12.0f} {max(rss[name]):7d}  {n}")
print("ratios to curl (wall: the median of the rounds' ratios of medians; CPU: of the means;"
      " peak RSS and instructions: of the medians)")
for name in names:
    if name == "curl":
        continue
    wall = median(round_ratios[name])
    cpu_ratio = statistics.mean(cpu[name]) / statistics.mean(cpu["curl"])
    rss_ratio = median(rss[name]) / median(rss["curl"])
    count_ratio = (median(counts[name]) / median(counts["curl"])
                   if counts[name] and counts["curl"] else float("nan"))
    print(f"  {name:<18} wall {wall:.2f} (rounds: {', '.join(f'{r:.2f}' for r in round_ratios[name])})"
          f"  CPU {cpu_ratio:.2f}  peak RSS {rss_ratio:.2f}  instructions {count_ratio:.2f}")
wall = median(round_ratios["vesk-provisioning"])
rss_ratio = median(rss["vesk-provisioning"]) / median(rss["curl"])
print(f"goal: wall <= 0.40: {wall:.2f} {'met' if wall <= 0.4 else 'NOT MET'};"
      f" peak RSS <= 0.30: {rss_ratio:.2f} {'met' if rss_ratio <= 0.3 else 'NOT MET'}")
PY

if ((profile == 1)); then
  profiled=(vesk-provisioning)
  [[ -z $baseline ]] || profiled+=(baseline)
  profiled+=(curl)
  for name in "${profiled[@]}"; do
    if [[ $name == curl ]]; then command=(curl -s -o /dev/null "${curl_args[@]}"); else words "$name"; fi
    echo
    echo "== $name: system calls (strace -c -f -w: wall time in each call)"
    strace -c -f -w -o "$work/strace" "${command[@]}" >/dev/null
    head -n 25 "$work/strace"
    echo "== $name: dynamic loading (LD_DEBUG=statistics)"
    LD_DEBUG=statistics "${command[@]}" 2>&1 >/dev/null | sed -n 's/^ *[0-9]*: *//p' | head -n 12
    # Nothing is ever unloaded: what the loader loaded, at start or later, is mapped at the end.
    LD_DEBUG=files "${command[@]}" 2>&1 >/dev/null |
      sed -n 's/.*file=\([^ ]*\) \[[0-9]*\];  \(needed\|dynamically loaded\) by.*/\1/p' |
      sort -u >"$work/objects"
    echo "== $name: shared objects mapped at the end ($(wc -l <"$work/objects"), besides the loader and the vDSO)"
    paste -sd' ' "$work/objects" | fold -s -w 100
  done
fi
