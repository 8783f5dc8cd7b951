#!/usr/bin/env bash
# Corpora: 1 GB of generated text as 64 .zst and as 64 .gz files, against
# the same text as one file and piped through zstdcat and zcat into one
# stream (what a user did before); and 10,000 files of 1-10 KB in 100
# folders, against the same bytes as one file. Every count's table is
# checked against the one file's first. Times whole runs of the launcher
# with hyperfine (installed if missing, as root), RUNS each, interleaved.
#   bench/corpus_bench.sh [WORKERS]       (default 14; RUNS=5, KEEP=1 keeps the inputs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/packages.sh
source "$root/scripts/packages.sh"
ensure_packages hyperfine gzip zstd
workers=${1:-14}
runs=${RUNS:-5}
bin=${WORDCOUNT_BUILD:-$root/build}
[ -x "$bin/foreman" ] || bash "$root/scripts/setup" >/dev/null
export WORDCOUNT_BUILD=$bin
tmp=$(mktemp -d /tmp/corpus_bench.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$tmp"' EXIT
count="$root/scripts/wordcount"

echo "making 1 GB of text, 64 parts of it compressed each way, and 10,000 small files in $tmp" >&2
for ((j = 0; j < 10; j++)); do "$bin/bench/gen_text" 100000000 $((100 + j)) > "$tmp/piece.$j" & done
wait
cat "$tmp"/piece.? > "$tmp/text" && rm "$tmp"/piece.?
mkdir "$tmp/parts" "$tmp/gz" "$tmp/zst" "$tmp/small"
(cd "$tmp/parts" && split -n l/64 -d -a 2 ../text part-)
for f in "$tmp"/parts/part-*; do
    b=$(basename "$f")
    { gzip -6 -c "$f" > "$tmp/gz/$b.gz"; zstd -q -3 -c "$f" > "$tmp/zst/$b.zst"; } &
done
wait
# 10,000 files of 1,000 to 10,000 bytes from the text's start, in 100
# folders; one file of the same bytes, each file's followed by a line break.
python3 - "$tmp" <<'EOF'
import os, random, sys
tmp = sys.argv[1]
random.seed(7)
src = open(os.path.join(tmp, 'text'), 'rb')
joined = open(os.path.join(tmp, 'small-joined'), 'wb')
for i in range(10000):
    chunk = src.read(random.randint(1000, 10000))
    folder = os.path.join(tmp, 'small', 'd%02d' % (i % 100))
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, 'f%05d.txt' % i), 'wb').write(chunk)
    joined.write(chunk + b'\n')
EOF

check() {  # check NAME EXPECTED COMMAND: the table of COMMAND is EXPECTED's
    local name=$1 expected=$2
    shift 2
    if ! cmp -s "$expected" <(sh -c "$*"); then echo "corpus_bench: $name: the table differs" >&2; exit 1; fi
}
"$count" "$tmp/text" "$workers" > "$tmp/text.csv"
check "64 .zst" "$tmp/text.csv" "$count --input $tmp/zst $workers"
check "64 .gz" "$tmp/text.csv" "$count --input $tmp/gz $workers"
check "zstdcat" "$tmp/text.csv" "zstdcat $tmp/zst/* | $count - $workers"
"$count" "$tmp/small-joined" "$workers" > "$tmp/small.csv"
check "10,000 files" "$tmp/small.csv" "$count --input $tmp/small $workers"

hyperfine --warmup 1 --runs "$runs" --style basic \
    -n "one file, 1 GB" "$count $tmp/text $workers > /dev/null" \
    -n "64 .zst" "$count --input $tmp/zst $workers > /dev/null" \
    -n "zstdcat into one stream" "zstdcat $tmp/zst/* | $count - $workers > /dev/null"
hyperfine --warmup 1 --runs "$runs" --style basic \
    -n "one file, 1 GB" "$count $tmp/text $workers > /dev/null" \
    -n "64 .gz" "$count --input $tmp/gz $workers > /dev/null" \
    -n "zcat into one stream" "zcat $tmp/gz/* | $count - $workers > /dev/null"
hyperfine --warmup 1 --runs "$runs" --style basic \
    -n "one file of the same bytes" "$count $tmp/small-joined $workers > /dev/null" \
    -n "10,000 files of 1-10 KB" "$count --input $tmp/small $workers > /dev/null"
