#!/usr/bin/env bash
# Measures framediff on pairs of 1 MiB, 256 MiB and 1 GiB frames in the page cache, as just
# written and as read back from storage, in byte and rgb mode, against `cat A B >/dev/null` in
# the same run, and prints the throughputs (bytes of both files over the median wall time), the
# ratios to cat, the noise, and peak memory, a table for each state. numpy doing the same sums
# checks the totals, and native runs time it as well.
#
# Usage: bench/framediff/run.sh [build-dir]
#        bench/framediff/run.sh --emulated [build-dir]
#   build-dir   a release build tree (default build/release; with --emulated, build/aarch64)
#   --emulated  runs the 64-bit Arm framediff and a 64-bit Arm cat, both under
#               `qemu-aarch64 -L`; the cat comes from the cached Debian arm64 root of the tests
#               (FRAMEDIFF_BENCH_ARM64_ROOT overrides it), which is only read. Both run on
#               the CPU FRAMEDIFF_BENCH_QEMU_CPU names (default cortex-a72, the core of
#               common boards): the emulator's "max" CPU also has the SVE registers, whose
#               upper bits every NEON instruction then clears: that slows the emulated
#               sums by nearly half, and costs a real core nothing.
# Environment:
#   FRAMEDIFF_BENCH_SIZES  sizes in MiB (default "1 256 1024")
#   FRAMEDIFF_BENCH_RUNS   timed runs a command and size (default 30; 1 MiB runs 10 times as
#                          often), after 3 warm-up runs
#   FRAMEDIFF_BENCH_CACHE  the states of the page cache measured, each with cat in the same
#                          run (default "written read"): "written", the frames as just
#                          written in small pieces (by head), which leaves the page cache in
#                          small pieces (folios), each mapped or copied at a cost of its own;
#                          "read", as read back from storage, in larger pieces
#   FRAMEDIFF_BENCH_WORK   where the frames go (default build/framediff-bench; removed at the
#                          end unless FRAMEDIFF_BENCH_KEEP=1)
# framediff runs two threads where it may use two CPUs. On a shared machine pin the whole run
# to two idle cores, like a small device's: taskset -c N,M bench/framediff/run.sh
# Needs hyperfine, and Debian's python3-numpy (hence /usr/bin/python3: a python3 earlier on
# PATH may lack the Debian packages).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
emulated=0
if [[ ${1:-} == --emulated ]]; then
  emulated=1
  shift
fi
build=$(realpath "${1:-$project/build/$([[ $emulated == 1 ]] && echo aarch64 || echo release)}")
work=${FRAMEDIFF_BENCH_WORK:-$project/build/framediff-bench}
python=/usr/bin/python3
runs=${FRAMEDIFF_BENCH_RUNS:-30}
read -r -a sizes <<<"${FRAMEDIFF_BENCH_SIZES:-1 256 1024}"

framediff=("$build/bin/framediff")
cat=(cat)
if [[ $emulated == 1 ]]; then
  root=${FRAMEDIFF_BENCH_ARM64_ROOT:-$(compgen -G "/var/cache/vesk-provisioning-tests/bookworm-arm64-*" | head -n 1)}
  [[ -x $root/usr/bin/cat ]] || { echo "missing: an arm64 root with usr/bin/cat" >&2; exit 1; }
  qemu_cpu=${FRAMEDIFF_BENCH_QEMU_CPU:-cortex-a72}
  framediff=(qemu-aarch64 -cpu "$qemu_cpu" -L / "$build/bin/framediff")
  cat=(qemu-aarch64 -cpu "$qemu_cpu" -L "$root" "$root/usr/bin/cat")
  command -v qemu-aarch64 >/dev/null || { echo "missing: qemu-aarch64" >&2; exit 1; }
fi
for tool in hyperfine "$build/bin/framediff"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
# numpy checks the totals in both modes, and is timed beside framediff in native runs.
numpy=1
if ! "$python" -c 'import numpy' 2>/dev/null; then
  echo "python3-numpy missing for $python: the totals go unchecked" >&2
  numpy=0
fi
time_numpy=$((numpy && !emulated))

mkdir -p "$work"
[[ ${FRAMEDIFF_BENCH_KEEP:-0} == 1 ]] || trap 'rm -rf "$work"' EXIT

read -r -a caches <<<"${FRAMEDIFF_BENCH_CACHE:-written read}"
for cache in "${caches[@]}"; do
  [[ $cache == read || $cache == written ]] || { echo "FRAMEDIFF_BENCH_CACHE: read and/or written" >&2; exit 1; }
done

# Writes each frame anew; for "read", then drops it from the page cache and reads it back
# whole: the page cache then holds it as a frame read from storage does, the same way on
# every run.
prepare() {
  local cache=$1 mib name file
  for mib in "${sizes[@]}"; do
    for name in a b; do
      file=$work/$name-$mib.raw
      head -c $((mib << 20)) /dev/urandom >"$file.new"
      mv "$file.new" "$file"
    done
  done
  [[ $cache == read ]] || return 0
  "$python" - "$work"/*.raw <<'EOF'
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)  # dirty pages cannot be dropped
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    while os.read(fd, 1 << 20):
        pass
    os.close(fd)
EOF
}

for cache in "${caches[@]}"; do
  prepare "$cache"

  results=()
  for mib in "${sizes[@]}"; do
    a=$work/a-$mib.raw b=$work/b-$mib.raw
    # The same totals from both programs, or the timings mean nothing.
    for rgb in "" rgb; do
      mine=$("${framediff[@]}" -n "$a" -m "$b" ${rgb:+-f rgb})
      if [[ $numpy == 1 ]]; then
        theirs=$("$python" "$here/numpy_sum.py" "$a" "$b" $rgb)
        [[ $mine == "$theirs" ]] || { echo "totals differ ${rgb}: $mine vs $theirs" >&2; exit 1; }
      fi
    done

    n=$runs
    [[ $mib -le 16 ]] && n=$((runs * 10))
    fast=("${framediff[*]} -n $a -m $b" "${framediff[*]} -n $a -m $b -f rgb" "${cat[*]} $a $b")
    # -N: no shell between hyperfine and the command; hyperfine sends each command's output to
    # /dev/null, so cat measures reading alone.
    hyperfine -N --warmup 3 --runs "$n" --style basic --export-json "$work/fast-$cache-$mib.json" \
      "${fast[@]}" >&2
    slow=()
    if [[ $time_numpy == 1 ]]; then
      slow=("$python $here/numpy_sum.py $a $b" "$python $here/numpy_sum.py $a $b rgb")
      hyperfine -N --warmup 1 --runs 3 --style basic --export-json "$work/slow-$cache-$mib.json" \
        "${slow[@]}" >&2
    fi
    memory=()
    for command in "${fast[@]}" "${slow[@]}"; do
      # shellcheck disable=SC2086 # the command is split into its words on purpose
      memory+=("$("$python" "$here/memory.py" $command)")
    done
    results+=("$mib" "$work/fast-$cache-$mib.json" "$([[ $time_numpy == 1 ]] && echo "$work/slow-$cache-$mib.json" || echo -)" "${memory[*]}")
  done

  "$python" "$here/report.py" "$([[ $emulated == 1 ]] && echo "arm64 ($qemu_cpu) under qemu-aarch64" || uname -m), frames $([[ $cache == read ]] && echo "read back" || echo "as written")" \
    "${results[@]}"
done
