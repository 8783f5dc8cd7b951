#!/usr/bin/env bash
# The launcher: foreman's options reach foreman, standard input is read for
# -, its own usage errors, standard output carries the table alone and is
# written where it was given, and bad input or picture paths start nothing.
# Every run is bounded; the launcher stops its workers by pid itself.
#   launcher_test.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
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
# The build's programs, with a tallyman that notes each start, so that a
# case can tell whether any worker was started.
mkdir "$tmp/spy"
printf '#!/bin/sh\necho >> "%s/started"\nexec "%s/tallyman" "$@"\n' "$tmp" "$build" > "$tmp/spy/tallyman"
chmod +x "$tmp/spy/tallyman"
ln -s "$build/foreman" "$tmp/spy/foreman"
export WORDCOUNT_BUILD=$tmp/spy
started() { if [ -e "$tmp/started" ]; then wc -l < "$tmp/started"; else echo 0; fi; }

out=$(printf 'b a A the The THE' | timeout 60 bash "$launcher" --top 2 - 1 2> "$tmp/err")
check "--top and - reach foreman" $'word,frequency\nthe,3\na,2' "$out"

printf 'one two two' > "$tmp/in.txt"
out=$(timeout 60 bash "$launcher" --stats "$tmp/in.txt" 2 2> "$tmp/err")
check "a file, two workers" $'word,frequency\ntwo,2\none,1' "$out"
check "--stats reaches foreman" "stats: words 3" "$(grep -o 'stats: words 3' "$tmp/err")"
check "two workers were given" 2 "$(grep -c '^stats: worker ' "$tmp/err")"

# --input, --files0-from and --skip-unreadable reach foreman, and the one
# operand is then the worker count.
printf '%s\0' "$tmp/in.txt" "$tmp/not-there.txt" > "$tmp/names"
out=$(timeout 60 bash "$launcher" --skip-unreadable --input "$tmp/in.txt" --files0-from "$tmp/names" 2 2> "$tmp/err")
check "--input and --files0-from reach foreman" $'3 word,frequency\ntwo,4\none,2' "$? $out"
check "--skip-unreadable reaches foreman" "foreman: 1 input(s) could not be read and were skipped" "$(tail -n 1 "$tmp/err")"

timeout 60 bash "$launcher" --top > /dev/null 2> "$tmp/err"
check "an option without its value" "1 wordcount: --top needs a value (see --help)" "$? $(cat "$tmp/err")"
timeout 60 bash "$launcher" --top 0 "$tmp/in.txt" 1 > /dev/null 2> "$tmp/err"
check "foreman's own usage error" "1" "$?"
timeout 60 bash "$launcher" "$tmp/in.txt" 0 > /dev/null 2> "$tmp/err"
check "a bad worker count" "1" "$?"

# Standard output is the descriptor given: a file opened to append to keeps
# what it held.
printf 'header\n' > "$tmp/appended.csv"
timeout 60 bash "$launcher" --top 1 "$tmp/in.txt" 1 >> "$tmp/appended.csv" 2> "$tmp/err"
check "appends to a file that has content" $'header\nword,frequency\ntwo,2' "$(cat "$tmp/appended.csv")"
{ echo header; timeout 60 bash "$launcher" --top 1 "$tmp/in.txt" 1; } > "$tmp/grouped.csv" 2> "$tmp/err"
check "writes after a header in a group" $'header\nword,frequency\ntwo,2' "$(cat "$tmp/grouped.csv")"

# Options as getopt_long reads them. Each case: arguments, then the status,
# standard output and standard error expected.
printf 'dash dash' > "$tmp/--x.txt"
cases=(
    "--top=1 in.txt 1|0|word,frequency%two,2|"
    "--to 1 in.txt 1|0|word,frequency%two,2|"
    "--top 1 -- --x.txt 1|0|word,frequency%dash,2|"
    "--stats=1 in.txt 1|1||wordcount: --stats takes no value (see --help)"
    "--s 1 in.txt 1|1||wordcount: option '--s' is ambiguous (see --help)"
    "--bogus in.txt 1|1||wordcount: unknown option '--bogus' (see --help)"
    "-x in.txt 1|1||wordcount: unknown option '-x' (see --help)"
    "--plot= in.txt 1|1||wordcount: --plot needs a file name (see --help)"
    # Its workers serve unencrypted: keys could only make every request fail.
    "--key k in.txt 1|1||wordcount: --key cannot work here: the workers it starts serve unencrypted on this machine (to talk encrypted, start tallyman with --key and --allow and run foreman; see the README)"
)
for c in "${cases[@]}"; do
    IFS='|' read -r args want_status want_out want_err <<< "$c"
    rm -f "$tmp/started"
    read -ra argv <<< "$args"
    out=$(cd "$tmp" && timeout 60 bash "$launcher" "${argv[@]}" 2> "$tmp/err")
    status=$?
    if ((want_status != 0)); then
        check "$args: starts no worker" 0 "$(started)"
        check "$args: says why" "$want_err" "$(cat "$tmp/err")"
    fi
    check "$args" "$want_status ${want_out//%/$'\n'}" "$status $out"
done

# A build to run that is not there: said, and nothing started.
out=$(cd "$tmp" && WORDCOUNT_BUILD=$tmp/nothing timeout 60 bash "$launcher" in.txt 1 2> "$tmp/err")
check "WORDCOUNT_BUILD without the programs" "1  wordcount: WORDCOUNT_BUILD=$tmp/nothing holds no tallyman to run" \
    "$? $out $(cat "$tmp/err")"

# A missing input and a picture that cannot be written: one line, status
# 1, nothing on standard output, no worker started.
mkdir "$tmp/folder"
cases=(
    "$tmp/missing.txt|wordcount: $tmp/missing.txt: No such file or directory"
    "--plot $tmp/none/x.png $tmp/in.txt|wordcount: cannot write the picture to $tmp/none/x.png: no folder $tmp/none"
    "--plot $tmp/folder $tmp/in.txt|wordcount: cannot write the picture to $tmp/folder: it is a directory"
)
for c in "${cases[@]}"; do
    IFS='|' read -r args want_err <<< "$c"
    rm -f "$tmp/started"
    read -ra argv <<< "$args"
    out=$(timeout 60 bash "$launcher" "${argv[@]}" 1 2> "$tmp/err")
    check "refused: $args" "1  0 $want_err" "$? $out $(started) $(cat "$tmp/err")"
done

# --version names the programs' version, and starts nothing.
rm -f "$tmp/started"
out=$(timeout 60 bash "$launcher" --version 2> "$tmp/err")
check "--version" "0 wordcount $("$build/foreman" --version | sed 's/^foreman //') 0" "$? $out $(started)"

# The launcher's lists of foreman's options, those that take a value and
# those that take none, are the ones foreman --help lists (but --help and
# --version, which the launcher answers itself).
list() { sed -n "s/^$1=\"\(.*\)\"/\1/p" "$launcher" | tr ' ' '\n' | sort; }
help=$("$build/foreman" --help | grep -E '^  --[a-z]')
check "value options match foreman --help" \
    "$(sed -nE 's/^  --([a-z0-9-]+) [A-Z]+ .*/\1/p' <<< "$help" | sort)" "$(list value_options)"
check "flag options match foreman --help" \
    "$(sed -nE 's/^  --([a-z-]+)( [^A-Z].*|)$/\1/p' <<< "$help" | grep -vxE 'help|version' | sort)" \
    "$(list flag_options)"

if command -v gnuplot > /dev/null || [ "$(id -u)" -eq 0 ]; then
    out=$(timeout 120 bash "$launcher" --plot "$tmp/t.png" --top 1 "$tmp/in.txt" 1 2> "$tmp/err")
    check "--plot keeps the table" $'word,frequency\ntwo,2' "$out"
    check "--plot draws a PNG" "PNG" "$(head -c 4 "$tmp/t.png" 2>/dev/null | tail -c 3)"
    # A table of 20,000 words, past a pipe's 64 KiB: standard output is the
    # table alone, and nothing is said on standard error.
    awk 'BEGIN { for (i = 0; i < 20000; i++) { w = ""; for (n = i; n > 0 || w == ""; n = int(n / 26))
        w = w sprintf("%c", 97 + n % 26); printf "%s the ", w } }' > "$tmp/many.txt"
    timeout 60 bash "$launcher" "$tmp/many.txt" 2 > "$tmp/many.csv" 2> "$tmp/err"
    timeout 120 bash "$launcher" --plot "$tmp/many.png" "$tmp/many.txt" 2 > "$tmp/plotted.csv" 2> "$tmp/err"
    status=$?
    # But a worker's connection lost once and tried again, the worker kept:
    # foreman's to tell, not the launcher's noise (seen twice in the
    # sanitizers' full suites, on a machine loaded by the tests beside it).
    said=$(grep -v -E '^\[THREAD\] Failed to receive reply: Connection reset by peer$|^foreman: port [0-9]+: 1 failed attempt\(s\), the last: the connection was lost; kept$' "$tmp/err")
    check "--plot on a large table: status and standard error" "0 " "$status $said"
    check "--plot on a large table: standard output is the table" "$(cat "$tmp/many.csv")" "$(cat "$tmp/plotted.csv")"
    check "--plot on a large table: the table is large" 1 "$(($(wc -c < "$tmp/many.csv") > 65536))"
    # A table with an input skipped is printed, so it is drawn too (status
    # 3); a table of no words is not, and that is said.
    timeout 120 bash "$launcher" --plot "$tmp/s.png" --skip-unreadable --files0-from "$tmp/names" 1 > /dev/null \
        2> "$tmp/err"
    check "--plot with an input skipped: status and picture" "3 PNG" "$? $(head -c 4 "$tmp/s.png" 2>/dev/null | tail -c 3)"
    printf '12 34\n' > "$tmp/nowords.txt"
    timeout 120 bash "$launcher" --plot "$tmp/n.png" "$tmp/nowords.txt" 1 > "$tmp/out" 2> "$tmp/err"
    check "--plot of no words: status, table, why no picture" \
        "1 word,frequency wordcount: no words to draw; no picture made" "$? $(cat "$tmp/out") $(cat "$tmp/err")"
else
    echo "skip --plot (no gnuplot, and not root to install it)"
fi

((failures == 0)) || exit 1
