#!/usr/bin/env bash
# Runs the README's set-up and a command (default `make test`) in a clean Debian 12 root, as a
# new user on a fresh machine would, from a clean clone of this repository's HEAD:
#   fresh-check.sh [command...]
# Needs root (mmdebstrap makes the root; a private mount namespace enters it). Nothing of the
# host is visible inside but the clone, the host's list of certificate authorities (the package
# registries here are reached through an authority of the machine's own) and its name service
# settings; the network is the host's. The root is made anew on every run, so no package and no
# download of an earlier run can hide a missing install step, and is removed afterwards unless
# FRESH_KEEP=1.
#
# Settings: FRESH_DIR (where the root is made, default /var/tmp), FRESH_SUITE (bookworm),
# FRESH_KEEP (1 keeps the root and prints where it is).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
suite=${FRESH_SUITE:-bookworm}
parent=${FRESH_DIR:-/var/tmp}
if [ $# -eq 0 ]; then
  set -- make test
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check: needs root (making a Debian root and entering it)" >&2
  exit 2
fi
if ! command -v mmdebstrap >/dev/null 2>&1; then
  echo "fresh-check: installing mmdebstrap" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap
fi
if [ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]; then
  echo "fresh-check: uncommitted changes are not part of the check (it clones HEAD)" >&2
fi

mkdir -p "$parent"
work=$(mktemp -d "$parent/qel-fresh.XXXXXX")
root="$work/root"
cleanup() {
  local status=$?
  if [ "${FRESH_KEEP:-0}" = 1 ]; then
    echo "fresh-check: root kept in $root" >&2
  else
    # The mounts lived in the namespace that has ended with its processes; a mount left over
    # (a process of the run still alive) keeps its folder, and the rest goes.
    rm -rf --one-file-system "$work" 2>/dev/null || true
  fi
  return "$status"
}
trap cleanup EXIT

stamp() { date -u +%H:%M:%S; }
started=$SECONDS

# The machine's own package sources (one-line and deb822 files alike), so that the root is made
# from the same mirror the machine uses. What the README asks a new user to have first: git and
# make, and the certificates to fetch over https.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [ -f "$file" ] && grep -qv '^[[:space:]]*\(#\|$\)' "$file"; then
    sources+=("$file")
  fi
done
echo "fresh-check: $(stamp) making a $suite root in $root" >&2
mmdebstrap --quiet --variant=minbase --include=ca-certificates,git,make \
  --aptopt='Acquire::Check-Valid-Until "false"' \
  "$suite" "$root" "${sources[@]}"
made=$SECONDS
echo "fresh-check: $(stamp) root made in $((made - started)) s" >&2

# The host's authorities, for apt and npm inside (a fresh machine elsewhere has the public ones
# from ca-certificates, which the root has too), and its name service settings.
ca_list=/etc/ssl/certs/ca-certificates.crt
install -m 0644 "$ca_list" "$root/etc/ssl/host-ca-list.pem"
cat >"$root/etc/apt/apt.conf.d/50host-ca" <<'EOF'
Acquire::https::CAInfo "/etc/ssl/host-ca-list.pem";
EOF
install -m 0644 /etc/resolv.conf "$root/etc/resolv.conf"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

git clone --quiet --no-local "$top" "$root/root/qel-ai"

# Inside: a private mount and process namespace. The root is bound onto itself and becomes the
# namespace's root through pivot_root, with its own /proc, /sys, a /dev of the usual devices
# with a private /dev/pts and /dev/shm, and private /tmp and /run. Unlike chroot this keeps user
# namespaces usable (WebKit's sandbox needs them), and unlike bwrap it does not set
# no-new-privileges (the tests' setuid programs need it off).
enter=$(
  cat <<'EOF'
set -euo pipefail
root=$1
shift
mount --make-rprivate /
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
for device in null zero full random urandom tty; do
  touch "$root/dev/$device"
  mount --bind "/dev/$device" "$root/dev/$device"
done
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$root/run"
cd "$root"
mkdir -p .old-root
pivot_root . .old-root
cd /
umount -l /.old-root
rmdir /.old-root
exec env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  NODE_EXTRA_CA_CERTS=/etc/ssl/host-ca-list.pem ${CI:+CI=$CI} \
  bash -c 'cd /root/qel-ai && exec "$@"' run "$@"
EOF
)
echo "fresh-check: $(stamp) running '$*' in the root" >&2
status=0
unshare --mount --pid --fork --kill-child -- bash -c "$enter" enter "$root" "$@" || status=$?
echo "fresh-check: $(stamp) '$*' ended with status $status after $((SECONDS - made)) s" \
  "(root made in $((made - started)) s, $((SECONDS - started)) s in all)" >&2
exit "$status"
