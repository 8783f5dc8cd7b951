# ensure_packages PKG...: installs the Debian packages that are missing, as
# root; otherwise prints the apt-get line and fails. Sourced by the scripts.
ensure_packages() {
    local p missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    if [ "$(id -u)" -eq 0 ]; then
        # Tests that run side by side may install at the same time: one at a
        # time, each waiting for the other (at most 5 minutes) rather than
        # failing (dpkg's lock timeout does not cover apt-get update's lists).
        (
            flock -w 300 9 || { echo "ensure_packages: another install held the lock for 5 minutes" >&2; exit 1; }
            apt-get update -qq -o DPkg::Lock::Timeout=300 &&
                DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null
        ) 9> /tmp/wordcount-ensure-packages.lock
    else
        echo "missing packages; install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
}
