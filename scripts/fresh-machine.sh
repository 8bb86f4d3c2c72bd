#!/usr/bin/env bash
# Runs the README's two commands as a newcomer meets them (not part of CI):
# builds a minimal Debian 12 root with debootstrap, copies a clean clone of the
# current commit into it and runs scripts/scan-demo.sh, then scripts/test.sh,
# there in a chroot (with /proc, /sys, /dev, a private /tmp and /dev/shm, and an
# /etc/hosts that names localhost). Prints the time of each step. Needs root,
# debootstrap and the Debian archive; the mirror is taken from this machine's
# apt sources.
#   scripts/fresh-machine.sh [--user] [--demo] [--cpus LIST] [DIR]
#     DIR          where the root is built (default build/fresh-machine); emptied first
#     --user       runs the demo as an unprivileged user who has sudo (the tests as root)
#     --demo       stops after the demo
#     --cpus LIST  runs the two commands on these processors only (taskset -c LIST)
# The braces make bash read the whole script before it runs any of it.
{
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
    -h|--help) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac

if [ "$(id -u)" != 0 ]; then
    echo "fresh-machine.sh needs root (debootstrap, chroot, mount)" >&2
    exit 1
fi
command -v debootstrap >/dev/null || { echo "needs debootstrap (apt-get install debootstrap)" >&2; exit 1; }

# The mounts are made in a mount namespace of this script's own, so that none
# of them can outlive it or show on the rest of the machine.
if [ -z "${TRQSCAN_FRESH_NS:-}" ]; then
    TRQSCAN_FRESH_NS=1 exec unshare --mount --propagation private "$0" "$@"
fi

as_user=0
demo_only=0
cpus=
dir=
while [ $# -gt 0 ]; do
    case "$1" in
        --user) as_user=1 ;;
        --demo) demo_only=1 ;;
        --cpus) cpus=${2:?--cpus needs a list}; shift ;;
        -*) echo "unknown option: $1 (try --help)" >&2; exit 2 ;;
        *) dir=$1 ;;
    esac
    shift
done
dir=$(realpath -m "${dir:-$repo/build/fresh-machine}")
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock -n 9 || { echo "another run is using $dir" >&2; exit 1; }

# The first Debian archive and security archive among the apt sources.
apt_uris() {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs: *//p' | tr ' ' '\n'
}
mirror=$(apt_uris | grep -m1 '/debian/\{0,1\}$' || echo http://deb.debian.org/debian)
security=$(apt_uris | grep -m1 '/debian-security/\{0,1\}$' || echo http://deb.debian.org/debian-security)

times=()
step() {
    local name=$1 start=$SECONDS status=0
    shift
    echo "=== $name (started $(date -u +%H:%M:%S) UTC)"
    # A subshell of its own, so that set -e holds in the step's functions.
    set +e
    ( set -e; "$@" )
    status=$?
    set -e
    local report="$((SECONDS - start)) s"
    [ "$status" = 0 ] || report="FAILED (exit status $status) after $report"
    echo "=== $name: $report"
    times+=("$name: $report")
    if [ "$status" != 0 ]; then
        summary
        exit "$status"
    fi
}
summary() {
    echo "=== steps"
    printf '    %s\n' "${times[@]}"
}

mounted=()
cleanup() {
    # Whatever the commands left running in the root (daemons the tests
    # started) ends first, so that the mounts can go.
    local pid
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
        [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$dir" ] && kill -9 "$pid" 2>/dev/null || true
    done
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -R "${mounted[$i]}" 2>/dev/null || umount -R -l "${mounted[$i]}" || true
    done
}
trap cleanup EXIT

bootstrap() {
    rm -rf --one-file-system "$dir"
    mkdir -p "$dir"
    debootstrap --variant=minbase bookworm "$dir" "$mirror"
    cat >"$dir/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
    # As an installed system has it: localhost, and the machine's own name.
    printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
        "$(hostname)" >"$dir/etc/hosts"
    hostname >"$dir/etc/hostname"
    cp /etc/resolv.conf "$dir/etc/resolv.conf"
}

mount_root() {
    # The root is a mount point, as / is on a machine: unshare --mount, which
    # the tests use, changes the propagation of / and needs one.
    mount --bind "$dir" "$dir"
    mounted+=("$dir")
    mount -t proc proc "$dir/proc"
    mounted+=("$dir/proc")
    mount -t sysfs sysfs "$dir/sys"
    mounted+=("$dir/sys")
    mount --rbind /dev "$dir/dev"
    mounted+=("$dir/dev")
    mount -t tmpfs -o mode=1777 tmpfs "$dir/dev/shm"
    mount -t tmpfs -o mode=1777 tmpfs "$dir/tmp"
    mounted+=("$dir/tmp")
}

# A clone of the current commit, as a newcomer's git clone gives it.
copy_clone() {
    local home=$1 owner=$2
    git clone -q --no-hardlinks "$repo" "$dir$home/TRQScanSDK"
    git -C "$dir$home/TRQScanSDK" checkout -q --detach "$(git -C "$repo" rev-parse HEAD)"
    chroot "$dir" chown -R "$owner" "$home/TRQScanSDK"
    echo "commit $(git -C "$dir$home/TRQScanSDK" log -1 --format='%h %s')"
}

# Runs a command in the root as USER in the clone, with a login's environment.
in_root() {
    local user=$1 home=$2
    shift 2
    local cmd=(chroot --userspec="$user:$user" "$dir"
               env -i HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8 TERM="${TERM:-dumb}"
               PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
               bash -c "cd ~/TRQScanSDK && $*")
    [ -z "$cpus" ] || cmd=(taskset -c "$cpus" "${cmd[@]}")
    "${cmd[@]}"
}

# The unprivileged user who has sudo, as on a machine that its owner set up.
add_user() {
    chroot "$dir" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    chroot "$dir" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo
    chroot "$dir" useradd -m -s /bin/bash newcomer
    echo 'newcomer ALL=(ALL) NOPASSWD: ALL' >"$dir/etc/sudoers.d/newcomer"
    chmod 0440 "$dir/etc/sudoers.d/newcomer"
}

echo "=== root $dir from $mirror; the commands on ${cpus:-every processor}"
step "debootstrap" bootstrap
mount_root
if [ "$as_user" = 1 ]; then
    step "user with sudo" add_user
    step "clone" copy_clone /home/newcomer newcomer
    step "demo (scripts/scan-demo.sh as newcomer)" in_root newcomer /home/newcomer scripts/scan-demo.sh
else
    step "clone" copy_clone /root root
    step "demo (scripts/scan-demo.sh)" in_root root /root scripts/scan-demo.sh
fi
home=/root
[ "$as_user" = 1 ] && home=/home/newcomer
step "scan.png" in_root root "$home" 'head -c 8 scan.png | od -An -c | grep -q "P   N   G" && ls -l scan.png'
if [ "$demo_only" = 0 ]; then
    step "test (scripts/test.sh)" in_root root "$home" scripts/test.sh
fi
summary
exit
}
