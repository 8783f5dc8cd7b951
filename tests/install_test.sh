#!/usr/bin/env bash
# Installs a build into a temporary prefix and counts the sample from there:
# the installed launcher must run the installed programs (no build folder,
# no setup). Also: a man page for each program, nothing in bin/ but the
# launcher, the worker's systemd unit (systemd-analyze verify, and its
# security score), and the .deb (no lintian errors).
#   install_test.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
# The most systemd-analyze security may score the unit (0 to 10, lower is
# safer); it scores 1.1, and scored 7.7 before it was sandboxed.
most_exposure=2.0
failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" > /dev/null || fail "cmake --install"
for f in libexec/wordcount/tallyman libexec/wordcount/foreman bin/wordcount share/wordcount/workers.sh \
    share/wordcount/sample.txt share/doc/wordcount/copyright share/doc/wordcount/changelog.gz \
    lib/systemd/system/tallyman@.service; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# /usr/bin/foreman and foreman(1) are Debian's ruby-foreman's.
[ "$(ls "$prefix/bin")" = wordcount ] || fail "bin/ holds more than the launcher: $(ls "$prefix/bin")"
for page in wordcount-tallyman wordcount-foreman wordcount; do
    if [ -f "$build/$page.1.gz" ]; then
        zgrep -q "^\.SH SYNOPSIS\|^\.SH DESCRIPTION" "$prefix/share/man/man1/$page.1.gz" 2>/dev/null ||
            fail "no man page $page"
    else
        echo "skip man page $page (built without help2man)"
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
# Its version is that of the programs installed with it.
version=$(cd / && "$prefix/bin/wordcount" --version) || fail "the installed launcher's --version"
want=$(sed -n 's/^project(wordcount VERSION \([^ )]*\).*/\1/p' "$root/CMakeLists.txt")
[ "$version" = "wordcount $want" ] || fail "the installed launcher's --version: '$version'"

# Root installs what the checks need; others without it skip them.
if [ "$(id -u)" -eq 0 ]; then
    # shellcheck source=../scripts/packages.sh
    source "$root/scripts/packages.sh"
    ensure_packages systemd dpkg-dev lintian > /dev/null || echo "could not install systemd, dpkg-dev, lintian"
fi

if command -v systemd-analyze > /dev/null; then
    unit=$prefix/tallyman@25001.service
    cp "$prefix/lib/systemd/system/tallyman@.service" "$unit"
    # Documentation= names the installed man page.
    MANPATH=$prefix/share/man systemd-analyze verify "$unit" || fail "systemd-analyze verify"
    grep -q "^ExecStart=$prefix/libexec/wordcount/tallyman --quiet \$TALLYMAN_OPTIONS %i$" "$unit" ||
        fail "the unit's ExecStart"
    exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/^.*Overall exposure level for .*: \([0-9.]*\) .*$/\1/p')
    if [ -z "$exposure" ]; then
        # --offline needs systemd 250 or later.
        echo "skip systemd-analyze security (no score from this systemd)"
    else
        echo "systemd-analyze security: $exposure (at most $most_exposure)"
        awk -v e="$exposure" -v most="$most_exposure" 'BEGIN { exit !(e + 0 <= most + 0) }' ||
            fail "the unit's exposure '$exposure' is above $most_exposure"
    fi
    grep -q "^LimitNOFILE=65536$" "$unit" || fail "the unit's open-file limit"
else
    echo "skip systemd-analyze (not installed)"
fi

# The package, linted: no errors. cpack needs dpkg-shlibdeps (dpkg-dev).
if command -v lintian > /dev/null && command -v dpkg-shlibdeps > /dev/null; then
    if (cd "$build" && cpack -G DEB -B "$prefix/deb" > "$prefix/cpack.log" 2>&1); then
        deb=$(ls "$prefix"/deb/*.deb)
        lintian "$deb" > "$prefix/lintian.log" 2>&1
        errors=$(grep -c '^E:' "$prefix/lintian.log")
        echo "lintian: $errors errors, $(grep -c '^W:' "$prefix/lintian.log") warnings"
        ((errors == 0)) || { fail "lintian on the .deb"; grep '^[EW]:' "$prefix/lintian.log"; }
    else
        fail "cpack -G DEB"
        cat "$prefix/cpack.log"
    fi
else
    echo "skip lintian (lintian or dpkg-dev not installed, and not root to install them)"
fi
((failures == 0)) && echo "install: ok"
((failures == 0))
