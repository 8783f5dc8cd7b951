#!/usr/bin/env bash
# The worker's systemd unit as installed, run by systemd with all of its
# sandboxing (system-call filter, address families, no capabilities, IP
# allow-list, ...): the worker must still serve. A systemd of the test's
# own runs it, as PID 1 of new PID and mount namespaces with its units in a
# /run of its own, so the host's services are not touched; it is killed by
# its pid at the end. Checked: a plain worker on loopback counts a text, runs
# sandboxed as a user of its own, and is started again after foreman's
# shutdown request, count after count; an encrypted one gets its secret key
# (root's, mode 0600) through LoadCredential= and a drop-in.
#   unit_sandbox_test.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
skip() {
    echo "unit sandbox test needs $*: skipped"
    exit 0
}
[ "$(id -u)" -eq 0 ] || skip "root"
[ "$(cat /proc/1/comm)" != systemd ] || skip "a host whose PID 1 is not systemd (start tallyman@PORT there with systemctl)"
for tool in unshare nsenter systemctl /lib/systemd/systemd; do
    command -v "$tool" > /dev/null || skip "$tool"
done
# shellcheck source=../scripts/workers.sh
source "$root/scripts/workers.sh"
failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}
tmp=$(mktemp -d)
unshare_pid=
init_pid=
cgroups=()
cleanup() {
    if [ -n "$init_pid" ]; then kill -KILL "$init_pid" 2>/dev/null; fi
    if [ -n "$unshare_pid" ]; then wait "$unshare_pid" 2>/dev/null; fi
    local cg
    for cg in "${cgroups[@]}"; do
        [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The systemd's own control groups, beside the host's, in every hierarchy it
# uses.
id=wordcount-unit-test-$$
for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    if [ -f "$h/cgroup.procs" ] && mkdir "$h/$id" 2>/dev/null; then cgroups+=("$h/$id"); fi
done
((${#cgroups[@]})) || skip "control groups it may make"
cat > "$tmp/init.sh" <<EOF
set -e
for cg in ${cgroups[*]}; do echo \$\$ > "\$cg/cgroup.procs"; done
# Credentials are mounted in the service's namespace by propagation.
mount --make-rshared /
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system
printf '[Unit]\nDefaultDependencies=no\n' > /run/systemd/system/wordcount-test.target
exec env container=wordcount-test /lib/systemd/systemd --system --unit=wordcount-test.target
EOF
unshare --pid --fork --mount --mount-proc --propagation private bash "$tmp/init.sh" > "$tmp/init.log" 2>&1 &
unshare_pid=$!
inside() { timeout 30 nsenter -t "$init_pid" -m -p "$@"; }
for ((i = 0; i < 100; i++)); do
    [ -n "$init_pid" ] || init_pid=$(pgrep -P "$unshare_pid")
    if [ -n "$init_pid" ]; then
        state=$(inside systemctl is-system-running 2>/dev/null)
        [ "$state" = running ] || [ "$state" = degraded ] && break
    fi
    sleep 0.1
done
((i < 100)) || { cat "$tmp/init.log"; skip "a systemd that starts in a namespace"; }

# Installed where the service can see it (not /tmp: PrivateTmp), then the
# unit as installed, with its output kept and without the host's boot units.
prefix=/run/wordcount
inside cmake --install "$build" --prefix "$prefix" > /dev/null || fail "cmake --install"
inside bash -c "cp '$prefix/lib/systemd/system/tallyman@.service' /run/systemd/system/ &&
    mkdir -p /run/systemd/system/tallyman@.service.d &&
    printf '[Unit]\nDefaultDependencies=no\n[Service]\nStandardOutput=append:$prefix/log\nStandardError=append:$prefix/log\n' \
        > /run/systemd/system/tallyman@.service.d/test.conf" || fail "the unit"

# main_pid UNIT: its main process, once it runs tallyman (before, it is
# systemd's, still making the sandbox) (bounded).
main_pid() {
    local pid i
    for ((i = 0; i < 50; i++)); do
        pid=$(inside systemctl show -p MainPID --value "$1")
        if [ -n "$pid" ] && [ "$pid" != 0 ] &&
            [ "$(inside readlink "/proc/$pid/exe")" = "$prefix/libexec/wordcount/tallyman" ]; then
            echo "$pid"
            return 0
        fi
        sleep 0.1
    done
    return 1
}
printf 'b a A the The THE' > "$tmp/text.txt"
expected=$'word,frequency\nthe,3\na,2\nb,1'

plain=$(pick_port)
inside systemctl daemon-reload
inside systemctl start "tallyman@$plain" || fail "systemctl start tallyman@$plain"
pid=$(main_pid "tallyman@$plain") || fail "tallyman@$plain is not running"
if [ -n "$pid" ]; then
    status=$(inside cat "/proc/$pid/status")
    for want in "Uid:	[1-9]" "CapEff:	0000000000000000" "NoNewPrivs:	1" "Seccomp:	2"; do
        grep -q "^$want" <<< "$status" || fail "not sandboxed: no '$want' in its status"
    done
    actual=$(timeout 30 "$build/foreman" --quiet --timeout 5 --retries 1 "$tmp/text.txt" "$plain" 2>&1)
    [ "$actual" = "$expected" ] || fail "the table from tallyman@$plain: $actual"
    for ((i = 0; i < 50; i++)); do
        again=$(inside systemctl show -p MainPID --value "tallyman@$plain")
        [ -n "$again" ] && [ "$again" != 0 ] && [ "$again" != "$pid" ] && break
        sleep 0.1
    done
    [ -n "$again" ] && [ "$again" != 0 ] && [ "$again" != "$pid" ] ||
        fail "tallyman@$plain was not started again after the shutdown request"
    # Counts in quick succession, each ending with a restart (systemd's
    # default start limit gave up on the sixth). A count may connect while
    # the last one's worker, shut down, is still going: the connection is
    # then lost, and foreman says so and tries again (seen once in a full
    # suite); anything else said fails the count.
    for ((i = 0; i < 6; i++)); do
        actual=$(timeout 30 "$build/foreman" --quiet --timeout 5 --retries 1 "$tmp/text.txt" "$plain" 2> "$tmp/err")
        said=$(grep -v -E '^\[THREAD\] Failed to receive reply: Connection reset by peer$|^foreman: port [0-9]+: 1 failed attempt\(s\), the last: the connection was lost; kept$' "$tmp/err")
        [ "$actual" = "$expected" ] && [ -z "$said" ] ||
            { fail "count $((i + 2)) in quick succession: $actual $(cat "$tmp/err")"; break; }
    done
fi

# Encrypted, as on a worker host that others reach: the key is root's and
# 0600, which the service's user could not read, so systemd hands it over;
# the distributor's address is allowed in by IPAddressAllow=. A host
# without an address besides loopback does the same on 127.0.0.1.
address=$(ip -4 -o addr show scope global 2>/dev/null | awk '{ sub("/.*", "", $4); print $4; exit }')
allow="IPAddressAllow=$address"
[ -n "$address" ] || { address=127.0.0.1; allow=; }
(cd "$tmp" && "$build/tallyman" --keygen worker > /dev/null && "$build/tallyman" --keygen foreman > /dev/null)
inside bash -c "mkdir -p $prefix/allow && cp '$tmp/foreman.pub' $prefix/allow/" || fail "the allow folder"
# drop_in PORT LINE...: the drop-in of tallyman@PORT.
drop_in() {
    local port=$1
    shift
    inside bash -c "mkdir -p /run/systemd/system/tallyman@$port.service.d &&
        printf '%s\n' '[Service]' 'LoadCredential=worker.key:$tmp/worker.key' \
            'Environment=\"TALLYMAN_OPTIONS=--bind $address --key %d/worker.key --allow $prefix/allow\"' $* \
            > /run/systemd/system/tallyman@$port.service.d/keys.conf" || fail "the drop-in of $port"
}
# count_encrypted PORT: foreman's table from tallyman@PORT.
count_encrypted() {
    timeout 30 "$build/foreman" --quiet --timeout 3 --retries 1 --key "$tmp/foreman.key" \
        --server-key "$tmp/worker.pub" "$tmp/text.txt" "$address:$1" 2>&1
}
encrypted=$(pick_port)
drop_in "$encrypted" "$allow"
inside systemctl daemon-reload
inside systemctl start "tallyman@$encrypted" || fail "systemctl start tallyman@$encrypted"
if main_pid "tallyman@$encrypted" > /dev/null; then
    actual=$(count_encrypted "$encrypted")
    [ "$actual" = "$expected" ] || fail "the table from the encrypted tallyman@$encrypted on $address: $actual"
else
    fail "the encrypted tallyman@$encrypted is not running"
fi
# Without IPAddressAllow=, only loopback gets through.
if [ -n "$allow" ]; then
    walled=$(pick_port)
    drop_in "$walled"
    inside systemctl daemon-reload
    inside systemctl start "tallyman@$walled" || fail "systemctl start tallyman@$walled"
    if main_pid "tallyman@$walled" > /dev/null; then
        count_encrypted "$walled" > /dev/null && fail "tallyman@$walled served $address without IPAddressAllow="
    else
        fail "tallyman@$walled is not running"
    fi
fi

if ((failures)); then
    echo "the workers' output:"
    inside cat "$prefix/log"
fi
((failures == 0)) && echo "unit sandbox: ok"
((failures == 0))
