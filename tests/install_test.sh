#!/usr/bin/env bash
# Installs a build into a temporary prefix and counts the sample from there:
# the installed launcher must run the installed programs (no build folder,
# no setup). Also: a man page for each program, and the worker's systemd
# unit, checked with systemd-analyze where it is available.
#   install_test.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" > /dev/null || fail "cmake --install"
for f in bin/tallyman bin/foreman bin/wordcount share/wordcount/workers.sh share/wordcount/sample.txt \
    lib/systemd/system/tallyman@.service; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
for program in tallyman foreman; do
    if [ -f "$build/$program.1" ]; then
        grep -q "^\.SH SYNOPSIS" "$prefix/share/man/man1/$program.1" 2>/dev/null || fail "no man page for $program"
    else
        echo "skip man page for $program (built without help2man)"
    fi
done

# From elsewhere, with the build out of sight: what is installed must do.
expected=$(WORDCOUNT_BUILD=$build timeout 120 bash "$root/scripts/wordcount" --top 5 2>/dev/null)
actual=$(cd / && env -u WORDCOUNT_BUILD timeout 120 "$prefix/bin/wordcount" --top 5 2> "$prefix/err")
if [ "$actual" != "$expected" ] || [ -z "$actual" ]; then
    fail "the installed launcher's table"
    printf '  expected: %q\n  actual:   %q\n' "$expected" "$actual"
    cat "$prefix/err"
fi
grep -q "ninja\|cmake" "$prefix/err" && fail "the installed launcher built something"

if command -v systemd-analyze > /dev/null; then
    unit=$prefix/tallyman@25001.service
    cp "$prefix/lib/systemd/system/tallyman@.service" "$unit"
    systemd-analyze verify "$unit" || fail "systemd-analyze verify"
    grep -q "^ExecStart=$prefix/bin/tallyman --quiet %i$" "$unit" || fail "the unit's ExecStart"
    grep -q "^LimitNOFILE=65536$" "$unit" || fail "the unit's open-file limit"
else
    echo "skip systemd-analyze (not installed)"
fi
((failures == 0)) && echo "install: ok"
((failures == 0))
