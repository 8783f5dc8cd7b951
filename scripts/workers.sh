# Shell helpers for starting local tallyman workers and stopping them by
# pid; sourced by scripts/wordcount and the benchmarks.
#   start_workers N     fills WORKER_PORTS and WORKER_PIDS; needs TALLYMAN
#   wait_workers        waits for the workers to end (after foreman shut them down)
#   stop_workers        kills what is still running
# With WORKER_RSS_DIR set, each worker runs under /usr/bin/time, which
# writes its peak memory in KiB to WORKER_RSS_DIR/PORT.kb when it ends.

WORKER_PORTS=()
WORKER_PIDS=()

# A loopback port outside the kernel's ephemeral range that nothing answers on.
pick_port() {
    local lo hi port tries
    read -r lo hi < /proc/sys/net/ipv4/ip_local_port_range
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

start_workers() {
    local n=$1 i port pid tries
    local prefix=()
    for ((i = 0; i < n; i++)); do
        for ((tries = 0; tries < 20; tries++)); do
            port=$(pick_port) || return 1
            if [ -n "${WORKER_RSS_DIR:-}" ]; then
                prefix=(/usr/bin/time -f %M -o "$WORKER_RSS_DIR/$port.kb")
            fi
            "${prefix[@]}" "$TALLYMAN" --quiet "$port" 2>/dev/null &
            pid=$!
            sleep 0.05
            # A worker that could not bind its port has already ended.
            if kill -0 "$pid" 2>/dev/null; then
                WORKER_PORTS+=("$port")
                WORKER_PIDS+=("$pid")
                break
            fi
        done
        ((tries < 20)) || { echo "could not start a worker" >&2; return 1; }
    done
}

wait_workers() {
    local pid
    for pid in "${WORKER_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    WORKER_PORTS=()
    WORKER_PIDS=()
}

stop_workers() {
    local pid
    for pid in "${WORKER_PIDS[@]}"; do
        pkill -P "$pid" 2>/dev/null || true  # the worker under a wrapper
        kill "$pid" 2>/dev/null || true
    done
    wait_workers
}
