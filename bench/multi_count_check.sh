#!/usr/bin/env bash
# multi_count must print the table fast_count and foreman print, byte for
# byte, with any number of threads: on the sample, generated text, and the
# inputs where slicing can go wrong (nothing, one long word, words cut by
# the slice edges or by the 1 MiB blocks, files smaller than the threads).
#   bash bench/multi_count_check.sh [BUILD]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build}" && pwd)
TALLYMAN=$bin/tallyman
# shellcheck source=../scripts/workers.sh
source "$root/scripts/workers.sh"
tmp=$(mktemp -d)
trap 'stop_workers; rm -rf "$tmp"' EXIT

# letters N: N bytes of one word in mixed case.
letters() { (set +o pipefail; yes AbCdEfGhIj | tr -d "\n" | head -c "$1"); }

: > "$tmp/empty"
cp "$root/samples/sample.txt" "$tmp/sample"
letters 3000000 > "$tmp/long-word"
printf Word > "$tmp/one-short-word"
printf '12 3,\000\377\351 --\n' > "$tmp/no-letters"
printf 'caf\303\251 na\357ve ABC\000def Ab\377aB' > "$tmp/high-bytes"
# Words of 1 to 40 letters, one space apart: every even edge for 2 to 16
# threads falls inside a word.
for ((n = 1; n <= 40; n++)); do letters "$n"; printf ' '; done > "$tmp/ladder"
"$bin/bench/gen_text" 5000000 3 > "$tmp/generated"
# A word of 2.5 MiB between texts: it spans slices and blocks.
{ "$bin/bench/gen_text" 3000000 4; letters 2621440; "$bin/bench/gen_text" 3000000 5; } > "$tmp/long-in-text"

fail=0
for input in empty sample long-word one-short-word no-letters high-bytes ladder generated long-in-text; do
    file=$tmp/$input
    "$bin/bench/fast_count" "$file" > "$tmp/o.csv"
    start_workers 2
    timeout 120 "$bin/foreman" --quiet --chunk-size 65536 "$file" "${WORKER_PORTS[@]}" > "$tmp/f.csv"
    wait_workers
    if ! cmp -s "$tmp/o.csv" "$tmp/f.csv"; then
        echo "FAIL $input: fast_count's table differs from foreman's" >&2
        fail=1
    fi
    for ((w = 1; w <= 16; w++)); do
        if ! timeout 60 "$bin/bench/multi_count" "$file" "$w" > "$tmp/m.csv" || ! cmp -s "$tmp/m.csv" "$tmp/o.csv"; then
            echo "FAIL $input: multi_count with $w threads differs from fast_count" >&2
            diff "$tmp/o.csv" "$tmp/m.csv" | head -5 >&2 || true
            fail=1
        fi
    done
done

# Refusals: a bad thread count, a file that is not there.
for args in "$tmp/sample 0" "$tmp/sample 2x" "$tmp/sample" "$tmp/missing 2"; do
    # shellcheck disable=SC2086
    if "$bin/bench/multi_count" $args > "$tmp/out" 2> "$tmp/err" || [ -s "$tmp/out" ] || [ ! -s "$tmp/err" ]; then
        echo "FAIL multi_count $args: should fail with a message and print nothing" >&2
        fail=1
    fi
done

if ((fail)); then exit 1; fi
echo "multi_count: all tables match"
