#!/bin/sh
# Runs a command with a /tmp of its own: an empty tmpfs, mounted in a private
# mount namespace, so that its instance lock and temporary files meet no other
# test's. Needs unshare(1) and the right to mount.
exec unshare --mount --propagation private /bin/sh -c \
    'mount -t tmpfs -o mode=1777 trqscan-test-tmp /tmp && exec "$0" "$@"' "$@"
