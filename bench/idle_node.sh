#!/bin/sh
# The idle agent on a node of real size, side by side with an earlier build:
# 1,000 sites served by a real nginx, a fail2ban server with two jails and
# 200,000 addresses in the firewall's set, the agent against the fake control
# plane with a 10-second telemetry period. Prints the CPU of each agent with
# the programs it starts (percent of one core) and, with --trace-programs
# (the default here), every program each build starts in two cycles.
#
#   bench/idle_node.sh [BASE-COMMIT] [-- extra bench_idle_agent options]
#
# BASE-COMMIT (default: main) is built in its own worktree under
# build-idle-base/ (compiler cache shared); both builds keep frame pointers,
# in a build directory of their own (build-idle/), so that a profile walks
# whole stacks. The window is 620 s by default: it holds the kept sections'
# 5-minute refresh, which a minute-long window would miss. Needs root
# (namespaces, nft, nginx). Set CPUS to pin the builds and the run (default
# 2-7), JOBS for the builds (default 4), SECONDS_PER_ROUND and ROUNDS, and
# PROFILE to a directory to record each window with perf (call graphs).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-main}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift
cpus=${CPUS:-2-7}
jobs=${JOBS:-4}

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/nv-ccache} CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
export CCACHE_NOHASHDIR=1

build() { # source-dir targets...
  src=$1
  shift
  # The same flags on both sides (not an option an older tree lacks): the
  # compiler cache serves one side's unchanged files to the other.
  (cd "$src" && CCACHE_BASEDIR=$src cmake --preset default -B build-idle -DNV_WERROR=ON \
    "-DCMAKE_CXX_FLAGS=-fno-omit-frame-pointer -mno-omit-leaf-frame-pointer" >/dev/null &&
    CCACHE_BASEDIR=$src taskset -c "$cpus" cmake --build build-idle -j "$jobs" --target "$@")
}

basedir=$here/build-idle-base
commit=$(git -C "$here" rev-parse --verify "$base^{commit}")
if [ ! -d "$basedir/src" ]; then
  mkdir -p "$basedir"
  git -C "$here" worktree add --detach "$basedir/src" "$commit" >/dev/null
else
  git -C "$basedir/src" checkout --detach -q "$commit"
fi
echo "base: $(git -C "$basedir/src" log --oneline -1)"
echo "this: $(git -C "$here" log --oneline -1)"
build "$basedir/src" nv-node-agent
build "$here" nv-node-agent bench_idle_agent

set -- ${PROFILE:+--profile "$PROFILE"} "$@"
exec taskset -c "$cpus" "$here/build-idle/bench/agent/bench_idle_agent" \
  --sites 1000 --fail2ban-jails 2 --set-entries 200000 --interval 10 \
  --seconds "${SECONDS_PER_ROUND:-620}" --rounds "${ROUNDS:-2}" --trace-programs "$@" \
  "base=$basedir/src/build-idle/cmd/nv-node-agent/nv-node-agent" \
  "this=$here/build-idle/cmd/nv-node-agent/nv-node-agent"
