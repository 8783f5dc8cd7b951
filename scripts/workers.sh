# Shell helpers for starting local tallyman workers and stopping them by
# pid; sourced by scripts/wordcount and the benchmarks.
#   start_workers N     fills WORKER_PORTS and WORKER_PIDS; needs TALLYMAN
#   wait_workers        waits for the workers to end (after foreman shut them down)
#   stop_workers        kills what is still running
# With WORKER_RSS_DIR set, each worker runs under /usr/bin/time, which
# writes "peak-KiB user-seconds system-seconds" (all its threads) to
# WORKER_RSS_DIR/workerI.time when it ends.

WORKER_PORTS=()
WORKER_PIDS=()
WORKER_WRAPPED=  # set when a worker runs under /usr/bin/time

# A loopback port outside the kernel's ephemeral range that nothing answers on.
pick_port() {
    local lo hi port tries
    read -r lo hi < /proc/sys/net/ipv4/ip_local_port_range
    if ((lo <= 21000 && hi >= 65535)); then
        echo "no ports outside the ephemeral range ($lo-$hi) to pick from" >&2
        return 1
    fi
    for ((tries = 0; tries < 1000; tries++)); do
        if ((lo > 21000)); then
            port=$((20000 + RANDOM % (lo - 20000)))
        else
            port=$((hi + 1 + RANDOM % (65535 - hi)))
        fi
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    echo "no free port found" >&2
    return 1
}

# All at once, each on port 0: the system gives each worker a free port,
# which it writes to its --ready-fd once bound, so there is no port to pick
# beforehand, no race for it and no sleep. The workers share one pipe (a
# FIFO: bash makes no unnamed pipe without a pipeline); once every worker
# has written its line or ended, nothing holds the writing end open.
start_workers() {
    local n=$1 i port dir fifo r w rw started=${#WORKER_PIDS[@]}
    local prefix=()
    dir=$(mktemp -d) || return 1
    fifo=$dir/ready
    mkfifo "$fifo" || { rm -rf "$dir"; return 1; }
    # Read-write first, so that neither single-ended open below waits.
    exec {rw}<> "$fifo" {r}< "$fifo" {w}> "$fifo" {rw}>&-
    rm -rf "$dir"
    for ((i = 0; i < n; i++)); do
        if [ -n "${WORKER_RSS_DIR:-}" ]; then
            prefix=(/usr/bin/time -f '%M %U %S' -o "$WORKER_RSS_DIR/worker$((started + i)).time")
            WORKER_WRAPPED=1
        fi
        "${prefix[@]}" "$TALLYMAN" --quiet --ready-fd 3 0 3>&"$w" {w}>&- {r}<&- 2>/dev/null &
        WORKER_PIDS+=("$!")
    done
    exec {w}>&-
    # A worker that could not bind ends without a line; a hung one is waited
    # for 30 s at most.
    while ((${#WORKER_PORTS[@]} < started + n)) && read -r -t 30 port <&"$r"; do
        WORKER_PORTS+=("$port")
    done
    exec {r}<&-
    if ((${#WORKER_PORTS[@]} < started + n)); then
        echo "could not start $n workers ($((${#WORKER_PORTS[@]} - started)) started)" >&2
        return 1
    fi
}

wait_workers() {
    local pid
    for pid in "${WORKER_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    WORKER_PORTS=()
    WORKER_PIDS=()
}

# Only a worker under a wrapper needs pkill, which scans every process (20
# ms each: 14 of them took a quarter of a second at the end of a run).
stop_workers() {
    local pid
    for pid in "${WORKER_PIDS[@]}"; do
        kill -0 "$pid" 2>/dev/null || continue  # ended already
        if [ -n "$WORKER_WRAPPED" ]; then pkill -P "$pid" 2>/dev/null || true; fi
        kill "$pid" 2>/dev/null || true
    done
    wait_workers
}
