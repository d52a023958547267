#!/usr/bin/env bash
# make test-fresh: the README's test command on a new minimal Debian bookworm, as a new
# user meets it. Makes a chroot with nothing but make, git and ca-certificates, clones the
# committed HEAD into it, and there
#   1. runs make test with pkg-config made unfindable: it must fail in the build, and its
#      verdict must say so without a suite summary;
#   2. runs make test as the README says: it must pass, configuring afresh over the build
#      folder the failed configure left behind.
#   3. with FRESH_BENCH=1, runs make bench too (every benchmark must run; a missed target
#      is a figure, not a failure).
# The chroot and its mounts go on every exit. FRESH_TIMEOUT bounds each make run.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
	echo "make test-fresh: needs root (it makes a chroot and mounts into it); not run"
	exit 1
fi

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
head=$(git -C "$repo" rev-parse HEAD)
limit=${FRESH_TIMEOUT:-30m}
mirror=${FRESH_MIRROR:-http://deb.debian.org/debian}

if ! command -v mmdebstrap >/dev/null; then
	echo "installing mmdebstrap"
	apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap
fi

root=$(mktemp -d "${TMPDIR:-/var/tmp}/korvel-fresh.XXXXXX")
cleanup() {
	status=$?
	trap - EXIT INT TERM
	# Processes still running inside (a server a failed test left) hold the mounts.
	for p in /proc/[0-9]*; do
		[ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
	done
	for m in dev/pts dev proc; do
		if mountpoint -q "$root/$m"; then umount "$root/$m" || umount -l "$root/$m"; fi
	done
	# --one-file-system: never descend into a mount that failed to go.
	rm -rf --one-file-system "$root"
	exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

started=$SECONDS
echo "== test-fresh: bookworm chroot in $root, HEAD $head"
# mmdebstrap wants an empty folder or none.
rmdir "$root"
mmdebstrap --quiet --variant=apt --include=make,git,ca-certificates bookworm "$root" "$mirror"
cp /etc/resolv.conf "$root/etc/resolv.conf"
git clone --quiet --no-local "$repo" "$root/root/korvel"
git -C "$root/root/korvel" checkout --quiet --detach "$head"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"

# In the background, waited for: bash runs a trap only once the foreground command is over,
# and a wait is over at once on a signal.
inside() {
	timeout --kill-after=30s "$limit" chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
		PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c "cd /root/korvel && $1" \
		2>&1 | tee "$root/$2.log" &
	wait $!
}

echo "== test-fresh: make test with pkg-config unfindable (must fail in the build)"
first=0
inside 'PKG_CONFIG=/nonexistent/pkg-config make test' first || first=$?
verdict=$(grep '^make test: ' "$root/first.log" | tail -n1 || true)
if [ "$first" = 0 ] || [ "$verdict" != "make test: FAILED in the build (above)" ]; then
	echo "make test-fresh: FAILED: with pkg-config unfindable make test exited $first, verdict: ${verdict:-none}"
	exit 1
fi

echo "== test-fresh: make test"
if ! inside 'make test' test; then
	echo "make test-fresh: FAILED: make test on a fresh bookworm (above)"
	exit 1
fi
if [ "${FRESH_BENCH:-0}" = 1 ]; then
	echo "== test-fresh: make bench"
	if ! inside 'make bench' bench; then
		echo "make test-fresh: FAILED: make bench on a fresh bookworm (above)"
		exit 1
	fi
fi
echo "make test-fresh: PASSED in $((SECONDS - started)) s (a failed configure, then make test, on a fresh bookworm)"
