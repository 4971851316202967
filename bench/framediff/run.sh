#!/usr/bin/env bash
# Measures framediff on 256 MiB and 1 GiB pairs in the page cache, in byte and rgb mode,
# against the read bound (cat of both files to /dev/null) and numpy doing the same sums, and
# prints throughputs, ratios and each command's peak RSS.
#
# Usage: bench/framediff/run.sh [build-dir] [work-dir]
#   build-dir  a release build tree (default build/release)
#   work-dir   where the random files go (default $TMPDIR/framediff-bench; removed at the
#              end unless FRAMEDIFF_BENCH_KEEP=1)
# FRAMEDIFF_BENCH_RUNS sets the runs of the fast commands (default 10; numpy runs 3 times).
# Needs hyperfine, GNU time and Debian's python3-numpy (hence /usr/bin/python3: a python3
# earlier on PATH may lack the Debian packages).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build/release}")
work=${2:-${TMPDIR:-/tmp}/framediff-bench}
framediff=$build/bin/framediff
python=/usr/bin/python3
runs=${FRAMEDIFF_BENCH_RUNS:-10}

for tool in hyperfine /usr/bin/time "$framediff"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
"$python" -c 'import numpy' || { echo "missing: python3-numpy for $python" >&2; exit 1; }

mkdir -p "$work"
[[ ${FRAMEDIFF_BENCH_KEEP:-0} == 1 ]] || trap 'rm -rf "$work"' EXIT

for mib in 256 1024; do
  for name in a b; do
    file=$work/$name-$mib.raw
    [[ -f $file && $(stat -c %s "$file") == $((mib << 20)) ]] ||
      head -c $((mib << 20)) /dev/urandom >"$file"
  done
done

report=()
for mib in 256 1024; do
  a=$work/a-$mib.raw b=$work/b-$mib.raw
  cat "$a" "$b" >/dev/null  # into the page cache
  # The same totals from both programs, or the timings mean nothing.
  for rgb in "" rgb; do
    mine=$("$framediff" -n "$a" -m "$b" ${rgb:+-f rgb})
    theirs=$("$python" "$here/numpy_sum.py" "$a" "$b" $rgb)
    [[ $mine == "$theirs" ]] || { echo "totals differ ${rgb}: $mine vs $theirs" >&2; exit 1; }
  done

  fast=("$framediff -n $a -m $b" "$framediff -n $a -m $b -f rgb" "cat $a $b")
  slow=("$python $here/numpy_sum.py $a $b" "$python $here/numpy_sum.py $a $b rgb")
  # hyperfine sends each command's output to /dev/null, so cat measures reading alone.
  hyperfine -N --warmup 2 --runs "$runs" --style basic --export-json "$work/fast-$mib.json" \
    "${fast[@]}" >&2
  hyperfine -N --runs 3 --style basic --export-json "$work/slow-$mib.json" "${slow[@]}" >&2
  rss=()
  for command in "${fast[@]}" "${slow[@]}"; do
    # shellcheck disable=SC2086 # the command is split into its words on purpose
    rss+=("$(/usr/bin/time -f %M $command 2>&1 >/dev/null | tail -n 1)")
  done
  report+=("$mib" "$work/fast-$mib.json" "$work/slow-$mib.json" "${rss[*]}")
done

"$python" "$here/report.py" "${report[@]}"
