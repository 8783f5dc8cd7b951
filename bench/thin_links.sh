#!/usr/bin/env bash
# Workers on thin links: HOSTS namespace hosts (scripts/cluster), each
# worker's link held to BAND bytes a second each way (vde wirefilter),
# encrypted; streams SIZE bytes of generated text in 1 MiB blocks and prints
# the time, the bytes foreman sent and got back per input byte (from
# --stats), and the share of what the links could carry that was used:
# the busiest link's bytes (its larger direction) over BAND, against the
# time the count took. Needs root, iproute2, vde-switch and vde-wirefilter.
#   bench/thin_links.sh [HOSTS [BAND [SIZE]]]    (default 8, 10000000, 200000000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
hosts=${1:-8}
band=${2:-10000000}
size=${3:-200000000}
bin=${WORDCOUNT_BUILD:-$root/build}
[ -x "$bin/foreman" ] || bash "$root/scripts/setup" >/dev/null
[ "$(id -u)" -eq 0 ] || { echo "thin_links: needs root (network namespaces)" >&2; exit 1; }
cluster=$root/scripts/cluster
name="wcthin$$"
work=$(mktemp -d /tmp/thin_links.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    bash "$cluster" down "$name" || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$bin/bench/gen_text" "$size" 41 > "$work/text"
bash "$cluster" up "$name" "$hosts"
mkdir -m 755 "$work/allow"
"$bin/tallyman" --keygen "$work/worker" >/dev/null
"$bin/tallyman" --keygen "$work/allow/foreman" >/dev/null
endpoints=()
for ((i = 1; i <= hosts; i++)); do
    bash "$cluster" link "$name" "w$i" --band "$band"
    address=10.200.0.$((10 + i))
    bash "$cluster" exec "$name" "w$i" "$bin/tallyman" --quiet --bind "$address" --key "$work/worker.key" \
        --allow "$work/allow" 25001 </dev/null >"$work/w$i.log" 2>&1 &
    pids+=($!)
    endpoints+=("$address:25001")
done
start=$(date +%s.%N)
bash "$cluster" exec "$name" d "$bin/foreman" --quiet --stats --stream --chunk-size 1048576 \
    --key "$work/allow/foreman.key" --server-key "$work/worker.pub" "$work/text" "${endpoints[@]}" \
    > "$work/table.csv" 2> "$work/stats"
end=$(date +%s.%N)
awk -v size="$size" -v band="$band" -v hosts="$hosts" -v seconds="$(echo "$end - $start" | bc)" '
    /^stats: worker / {
        sent += $(NF - 4); back += $(NF - 2)
        busiest = $(NF - 4) > busiest ? $(NF - 4) : busiest
        busiest = $(NF - 2) > busiest ? $(NF - 2) : busiest
    }
    END {
        bound = busiest / band
        printf "%d hosts at %.1f MB/s each way: %.0f MB in %.2f s, %.1f MB/s\n", hosts, band / 1e6, size / 1e6, seconds, size / 1e6 / seconds
        printf "bytes per input byte: %.3f sent, %.3f back\n", sent / size, back / size
        printf "the busiest link carries %.1f MB: at least %.2f s; %.0f%% of what the links can carry was used\n", busiest / 1e6, bound, 100 * bound / seconds
    }' "$work/stats"
