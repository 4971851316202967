#!/usr/bin/env bash
# Measures the path every boot of a registered device takes: `vesk-provisioning basic` asks
# snapd for the serial assertion, finds one and ends silently. It is compared, in one run and
# against the same snapd stand-in, with curl asking the same question on the same socket:
# whole-process wall time (hyperfine) and peak RSS (GNU time), then the ratios (goal: both
# at most 1.0).
#
# Usage: bench/registered/run.sh [--profile] [build-dir]
#   build-dir  a release build tree (default build/release)
#   --profile  also show where each command spends its time: system calls (strace -c -f -w),
#              dynamic loading (LD_DEBUG=statistics) and shared objects mapped
# REGISTERED_BENCH_RUNS sets the timed runs per command (default 300), split into
# REGISTERED_BENCH_ROUNDS rounds (default 6); REGISTERED_BENCH_RSS_RUNS the peak-RSS samples
# per command (default 30).
#
# The program's socket path is fixed (/run/snapd.socket), so everything runs in a private
# mount namespace (root and unshare needed) with a tmpfs on /run that holds the stand-in's
# socket: responder.py, one select loop answering every request with the serial assertion.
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
  for tool in hyperfine /usr/bin/time curl unshare "$python" "$build/bin/vesk-provisioning"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
  ((profile == 0)) || command -v strace >/dev/null || { echo "missing: strace" >&2; exit 1; }
  [[ $(id -u) -eq 0 ]] || { echo "needs root (a private mount namespace)" >&2; exit 1; }
  exec unshare -m --propagation private "$0" --inside "$profile" "$build"
fi
profile=$2
program=$3/bin/vesk-provisioning
runs=${REGISTERED_BENCH_RUNS:-300}
rounds=${REGISTERED_BENCH_ROUNDS:-6}
rss_runs=${REGISTERED_BENCH_RSS_RUNS:-30}

mount -t tmpfs -o mode=0755 tmpfs /run
work=$(mktemp -d "${TMPDIR:-/tmp}/registered-bench.XXXXXX")
"$python" "$here/responder.py" "$socket" "$work/ready" &
responder=$!
trap 'kill "$responder" 2>/dev/null || true; wait "$responder" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [[ -e $work/ready ]] && break; sleep 0.05; done
[[ -e $work/ready ]] || { echo "the stand-in did not start" >&2; exit 1; }

# Both commands must do what is measured: the program ends at once, silently, with status 0;
# curl gets the assertion.
if ! output=$("$program" basic 2>&1) || [[ -n $output ]]; then
  echo "vesk-provisioning did not take the registered path: $output" >&2
  exit 1
fi
curl -fsS "${curl_args[@]}" | grep -q '^serial: VSK-7Q4M-0001$' || { echo "curl got no assertion" >&2; exit 1; }

# The runs are split into rounds that alternate which command goes first, so that a change of
# load on a shared machine weighs on both alike; the ratio is also taken round by round.
printf -v curl_command '%q ' curl "${curl_args[@]}"
per_round=$(((runs + rounds - 1) / rounds))
for round in $(seq "$rounds"); do
  commands=(-n vesk-provisioning "$program basic" -n curl "$curl_command")
  ((round % 2 == 1)) || commands=(-n curl "$curl_command" -n vesk-provisioning "$program basic")
  hyperfine -N --warmup 10 --runs "$per_round" --style none --export-json "$work/wall-$round.json" \
    "${commands[@]}" >&2
done

peak_rss() {
  for _ in $(seq "$rss_runs"); do
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1
  done
}
peak_rss "$program" basic >"$work/rss-vesk-provisioning"
peak_rss curl "${curl_args[@]}" >"$work/rss-curl"

"$python" - "$work" "$rounds" "$program" <<'PY'
import json, statistics, sys

work, rounds, program = sys.argv[1], int(sys.argv[2]), sys.argv[3]
names = ("vesk-provisioning", "curl")
times = {name: [] for name in names}
cpu = {name: [] for name in names}
ratios = []
for round_ in range(1, rounds + 1):
    results = {r["command"]: r for r in json.load(open(f"{work}/wall-{round_}.json"))["results"]}
    for name in names:
        times[name] += results[name]["times"]
        cpu[name].append(results[name]["user"] + results[name]["system"])  # the round's means
    ratios.append(results["vesk-provisioning"]["median"] / results["curl"]["median"])
rss = {name: [int(line) for line in open(f"{work}/rss-{name}")] for name in names}
print(f"program: {program}")
print(f"{'command':<18} {'runs':>5} {'mean ms':>8} {'± ms':>6} {'median':>7} {'min':>6}"
      f" {'user+sys ms':>11}  peak RSS KiB (median, max)")
for name in names:
    t = [x * 1e3 for x in times[name]]
    print(f"{name:<18} {len(t):5d} {statistics.mean(t):8.2f} {statistics.stdev(t):6.2f} {statistics.median(t):7.2f}"
          f" {min(t):6.2f} {statistics.mean(cpu[name]) * 1e3:11.2f}  {statistics.median(rss[name]):.0f}, {max(rss[name])}")
mine, theirs = times["vesk-provisioning"], times["curl"]
print(f"wall ratio (program / curl): median of the rounds' ratios {statistics.median(ratios):.2f}"
      f" (rounds: {', '.join(f'{r:.2f}' for r in ratios)}); overall mean {statistics.mean(mine) / statistics.mean(theirs):.2f},"
      f" median {statistics.median(mine) / statistics.median(theirs):.2f}  (goal <= 1.0)")
print(f"peak RSS ratio (program / curl): median"
      f" {statistics.median(rss['vesk-provisioning']) / statistics.median(rss['curl']):.2f}  (goal <= 1.0)")
PY

if ((profile == 1)); then
  for name in vesk-provisioning curl; do
    if [[ $name == curl ]]; then command=(curl -s -o /dev/null "${curl_args[@]}"); else command=("$program" basic); fi
    echo
    echo "== $name: system calls (strace -c -f -w: wall time in each call)"
    strace -c -f -w -o "$work/strace" "${command[@]}" >/dev/null
    head -n 25 "$work/strace"
    echo "== $name: dynamic loading (LD_DEBUG=statistics)"
    LD_DEBUG=statistics "${command[@]}" 2>&1 >/dev/null | sed -n 's/^ *[0-9]*: *//p' | head -n 12
    echo "== $name: shared objects"
    LD_DEBUG=files "${command[@]}" 2>&1 >/dev/null | grep -c 'generating link map' || true
  done
fi
