#!/usr/bin/env bash
# Kills the claiming-token flow with SIGKILL at random moments while it writes a new token
# (--reset-token), and checks what each kill leaves in the state directory: a torn token file
# (anything but one well-formed token and a line feed), a banner token that did not reach the
# file, and temporaries of the write; then, after each kill that left temporaries, whether the
# next start that reaches its token write removes them.
#
# Usage: bench/token-kill/run.sh [TRIALS] [SEED]     (default 1000 trials, a random seed)
# VESK_BUILD_DIR chooses the build tree (default build/asan).
#
# The flow runs as it does at boot: installed as /usr/bin/vesk-provisioning in a private
# namespace of the end-to-end harness, against the simulator (never-claimed token), with
# /var/lib/snapd bound from a temporary directory; nothing outlives the run. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/bench.py" "$@"
