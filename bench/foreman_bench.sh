#!/usr/bin/env bash
# foreman end to end on generated text with 1, 2 and 4 local workers: 10 MB
# with 1 MiB chunks, and 200 KB with the default 20-byte window. Prints
# seconds, bytes per second and the peak memory of foreman and of its
# largest worker, with foreman's peak as a multiple of the input size.
#   bash bench/foreman_bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup" >/dev/null

if [ ! -x /usr/bin/time ]; then
    if [ "$(id -u)" -eq 0 ]; then
        apt-get install -y -qq time >/dev/null
    else
        echo "foreman_bench: needs GNU time: sudo apt-get install -y time" >&2
        exit 1
    fi
fi

TALLYMAN=$root/build/tallyman
# shellcheck source=../scripts/workers.sh
source "$root/scripts/workers.sh"
tmp=$(mktemp -d)
trap 'stop_workers; rm -rf "$tmp"' EXIT
export WORKER_RSS_DIR=$tmp

"$root/build/bench/gen_text" 10000000 > "$tmp/10MB.txt"
"$root/build/bench/gen_text" 200000 > "$tmp/200KB.txt"

printf '%-7s %-8s %2s %8s %9s %11s %7s %11s\n' input chunk W seconds MB/s foreman-MB x-input worker-MB
for input in 10MB 200KB; do
    if [ "$input" = 10MB ]; then chunk=1048576; else chunk=20; fi
    file=$tmp/$input.txt
    bytes=$(stat -c %s "$file")
    reference=
    for workers in 1 2 4; do
        rm -f "$tmp"/*.time
        start_workers "$workers"
        /usr/bin/time -f '%e %M' -o "$tmp/foreman.time" \
            "$root/build/foreman" --quiet --chunk-size "$chunk" "$file" "${WORKER_PORTS[@]}" > "$tmp/table.csv"
        wait_workers
        # Every run must print the same table.
        sum=$(md5sum < "$tmp/table.csv")
        if [ -z "$reference" ]; then reference=$sum; fi
        if [ "$sum" != "$reference" ]; then echo "foreman_bench: tables differ" >&2; exit 1; fi
        read -r seconds foreman_kb < "$tmp/foreman.time"
        worker_kb=$(cat "$tmp"/worker*.time 2>/dev/null | cut -d' ' -f1 | sort -n | tail -1)
        awk -v i="$input" -v c="$chunk" -v w="$workers" -v s="$seconds" -v b="$bytes" \
            -v f="$foreman_kb" -v k="${worker_kb:-0}" 'BEGIN {
                printf "%-7s %-8s %2d %8.2f %9.2f %11.1f %7.2f %11.1f\n",
                    i, c, w, s, (s > 0 ? b / s / 1e6 : 0), f / 1024, f * 1024 / b, k / 1024 }'
    done
done
