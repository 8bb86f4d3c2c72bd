#!/usr/bin/env bash
# Installs the Debian packages of build/packages/ into a throw-away Debian 12
# root with apt-get, checks that they work there, purges them and compares
# the root's files before and after. The comparison starts from a root that
# already holds the packages' dependencies (an install and a purge of ours
# before), so that it sees our files alone. Needs root, debootstrap and the
# network to a Debian mirror.
#   scripts/package-check.sh ROOT   ROOT: a new directory (made with
#                                   debootstrap --variant=minbase) or one
#                                   made so before; it is changed for good
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# = 1 ] || { sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 2; }
root=$(realpath -m "$1")
version=$(sed -n 's/^project(TRQScanSDK VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
packages=(libtrqscansdk0 libtrqscansdk-dev trqscan trqscand libsane-trq python3-trqscan)
ls build/packages/*.deb >/dev/null

if [ ! -e "$root/etc/debian_version" ]; then
    mirror=$(sed -n 's/^URIs: *//p; s/^deb \(http[^ ]*\) bookworm .*/\1/p' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -m1 debian/\\?$ \
        || echo http://deb.debian.org/debian)
    debootstrap --variant=minbase bookworm "$root" "$mirror"
fi

# The chroot gets /proc, /dev, a private /tmp and a hosts file; the mounts
# live in a mount namespace of their own and go with it.
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '127.0.0.1 localhost\n::1 localhost\n' > "$root/etc/hosts"
cp build/packages/*.deb "$root/var/cache/"
export version root
unshare -m --propagation private bash -euo pipefail -c '
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"; }
# Every file and link of the root but the package manager'\''s own state.
files() { in_root find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /var/lib/apt \
    -o -path /var/lib/dpkg -o -path /var/cache -o -path /var/log \) -prune -o ! -type d -print | sort; }
TIMEFORMAT="%R s"

install() { in_root sh -c "cd /var/cache && apt-get install -y -qq ./*.deb" >/dev/null; }
purge() { in_root apt-get purge -y -qq '"${packages[*]}"' >/dev/null; }

in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends man-db pkg-config >/dev/null
files > "$root/tmp/start"
echo "=== first round: apt-get install ./*.deb, then apt-get purge"
time install
purge
files > "$root/tmp/before"
echo "the first round left $(comm -13 "$root/tmp/start" "$root/tmp/before" | wc -l) files" \
    "(the dependencies, which the purge keeps, and what their scripts made)"

echo "=== apt-get install ./*.deb"
time install

echo "=== trqscan --device sim"
in_root trqscan --device sim --resolution 200 -x 50 -y 50 -o /tmp/scan.png
in_root python3 -c "import sys; d = open(\"/tmp/scan.png\", \"rb\").read(); \
    sys.exit(d[:8] != b\"\\x89PNG\\r\\n\\x1a\\n\")"
echo "=== man trqscand"
in_root man -P cat trqscand | head -4
echo "=== pkg-config trqscansdk"
test "$(in_root pkg-config --modversion trqscansdk)" = "$version"
in_root pkg-config --cflags --libs trqscansdk
echo "=== import trqscan"
in_root env TRQSCAN_DEVICE=sim python3 -c "import trqscan, sys; \
    image = trqscan.scan(device=\"sim\", resolution=200, width=20, height=20); \
    print(trqscan.__version__, image.width, image.height); sys.exit(trqscan.__version__ != \"$version\")"
echo "=== the SANE backend"
in_root env TRQSCAN_DEVICE=sim trqsane-scan -L
echo "=== versions, group, library cache"
for tool in trqscan trqscand trqsane-scan; do
    test "$(in_root $tool --version)" = "$tool $version"
done
in_root getent group scanner
in_root id trqscand
in_root ldconfig -p | grep TRQScanSDK

echo "=== apt-get purge"
time purge
files > "$root/tmp/after"
if ! diff "$root/tmp/before" "$root/tmp/after"; then
    echo "files differ after the purge (< gone, > left)" >&2
    exit 1
fi
echo "the purge removed every file the install added ($(wc -l < "$root/tmp/before") files before and after)"
'
