#!/usr/bin/env bash
# The launcher: foreman's options reach foreman, standard input is read for
# -, and its own usage errors. Every run is bounded; the launcher stops its
# workers by pid itself.
#   launcher_test.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WORDCOUNT_BUILD=$1
launcher=$root/scripts/wordcount
failures=0
check() {  # check NAME EXPECTED ACTUAL
    if [ "$2" != "$3" ]; then
        printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    else
        echo "ok   $1"
    fi
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

out=$(printf 'b a A the The THE' | timeout 60 bash "$launcher" --top 2 - 1 2> "$tmp/err")
check "--top and - reach foreman" $'word,frequency\nthe,3\na,2' "$out"

printf 'one two two' > "$tmp/in.txt"
out=$(timeout 60 bash "$launcher" --stats "$tmp/in.txt" 2 2> "$tmp/err")
check "a file, two workers" $'word,frequency\ntwo,2\none,1' "$out"
check "--stats reaches foreman" "stats: words 3" "$(grep -o 'stats: words 3' "$tmp/err")"
check "two workers were given" 2 "$(grep -c '^stats: worker ' "$tmp/err")"

timeout 60 bash "$launcher" --top > /dev/null 2> "$tmp/err"
check "an option without its value" "1 wordcount: --top needs a value (see --help)" "$? $(cat "$tmp/err")"
timeout 60 bash "$launcher" --top 0 "$tmp/in.txt" 1 > /dev/null 2> "$tmp/err"
check "foreman's own usage error" "1" "$?"
timeout 60 bash "$launcher" "$tmp/in.txt" 0 > /dev/null 2> "$tmp/err"
check "a bad worker count" "1" "$?"

if command -v gnuplot > /dev/null || [ "$(id -u)" -eq 0 ]; then
    out=$(timeout 120 bash "$launcher" --plot "$tmp/t.png" --top 1 "$tmp/in.txt" 1 2> "$tmp/err")
    check "--plot keeps the table" $'word,frequency\ntwo,2' "$out"
    check "--plot draws a PNG" "PNG" "$(head -c 4 "$tmp/t.png" 2>/dev/null | tail -c 3)"
else
    echo "skip --plot (no gnuplot, and not root to install it)"
fi

((failures == 0)) || exit 1
