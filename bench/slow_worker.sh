#!/usr/bin/env bash
# One slow worker of WORKERS: local workers, one of them stopped 90% of the
# time (SIGSTOP and SIGCONT in a 100 ms cycle, about 10 times slower), and
# SIZE bytes of generated text counted in 1 MiB chunks, in phases and
# streaming. Each round runs, one after the other: with backups (the
# default), with --no-backups, and with the slow worker gone (WORKERS - 1
# healthy ones); prints each run's time, then the medians and their ratios
# to the run without the slow worker. Extra arguments go to foreman.
#   bench/slow_worker.sh [WORKERS [SIZE [ROUNDS]]] [-- FOREMAN_OPTION...]
# (default 8, 200000000, 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
workers=8 size=200000000 rounds=5
for v in workers size rounds; do
    [ $# -gt 0 ] && [ "$1" != "--" ] || break
    printf -v "$v" '%s' "$1"
    shift
done
[ "${1:-}" = "--" ] && shift
extra=("$@")
bin=${WORDCOUNT_BUILD:-$root/build}
[ -x "$bin/foreman" ] || bash "$root/scripts/setup" >/dev/null
TALLYMAN=$bin/tallyman
. "$root/scripts/workers.sh"
work=$(mktemp -d /tmp/slow_worker.XXXXXX)
cycler=
cleanup() {
    [ -z "$cycler" ] || kill "$cycler" 2>/dev/null || true
    stop_workers
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$bin/bench/gen_text" "$size" 43 > "$work/text"

# One run: prints its seconds. $1: phases or stream; $2: backups, plain or
# gone.
run() {
    local mode=$1 kind=$2 args=(--quiet --chunk-size 1048576) start end
    [ "$mode" = stream ] && args+=(--stream)
    [ "$kind" = backups ] && args+=(--backups)
    [ "$kind" = plain ] && args+=(--no-backups)
    if [ "$kind" = gone ]; then
        start_workers $((workers - 1))
    else
        start_workers "$workers"
        # Stopped 90 ms of every 100 ms, until foreman has shut it down.
        local slow=${WORKER_PIDS[0]}
        (while kill -STOP "$slow" 2>/dev/null; do
            sleep 0.09
            kill -CONT "$slow" 2>/dev/null || break
            sleep 0.01
        done) &
        cycler=$!
    fi
    start=$(date +%s.%N)
    "$bin/foreman" "${extra[@]}" "${args[@]}" "$work/text" "${WORKER_PORTS[@]}" > "$work/table.$kind" 2> "$work/err"
    end=$(date +%s.%N)
    if [ -n "$cycler" ]; then
        kill "$cycler" 2>/dev/null || true
        wait "$cycler" 2>/dev/null || true
        cycler=
        kill -CONT "${WORKER_PIDS[0]}" 2>/dev/null || true
    fi
    wait_workers
    cmp -s "$work/table.$kind" "$work/table.gone" || [ ! -e "$work/table.gone" ] || {
        echo "slow_worker: the $mode table with $kind differs" >&2
        exit 1
    }
    echo "$end - $start" | bc
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for mode in phases stream; do
    rm -f "$work"/table.* "$work"/times.*
    for ((r = 1; r <= rounds; r++)); do
        for kind in gone backups plain; do
            t=$(run "$mode" "$kind")
            echo "$t" >> "$work/times.$kind"
            echo "$mode round $r $kind: $t s"
        done
    done
    gone=$(median < "$work/times.gone")
    backups=$(median < "$work/times.backups")
    plain=$(median < "$work/times.plain")
    printf '%s, one of %d workers slow, medians of %d: backups %.3f s (%.2fx), --no-backups %.3f s (%.2fx), without it %.3f s\n' \
        "$mode" "$workers" "$rounds" "$backups" "$(echo "$backups / $gone" | bc -l)" "$plain" \
        "$(echo "$plain / $gone" | bc -l)" "$gone"
done
