# shellcheck shell=bash
# Making and entering the clean Debian roots of the fresh-machine checks (scripts/fresh-check.sh,
# scripts/runtime-check.sh), which source this file. Needs root.
#
#   make_root <suite> <folder> <packages> <apt cache folder or ""> [<source>...]
#   make_runtime_root <suite> <folder> <apt cache folder or "">
#   enter_root [--no-network] <folder> <command...>

# The Debian mirror that the machine itself uses (the first deb.debian.org-like entry of its
# sources), else deb.debian.org; FRESH_MIRROR names another.
debian_mirror() {
  if [ -n "${FRESH_MIRROR:-}" ]; then
    echo "$FRESH_MIRROR"
    return
  fi
  local found
  found=$(grep -hoE '^(deb[[:space:]]+(\[[^]]*\][[:space:]]+)?|URIs:[[:space:]]+)https?://[^[:space:]]+/debian/?([[:space:]]|$)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -oE 'https?://[^[:space:]]+' | head -1)
  echo "${found:-http://deb.debian.org/debian}"
}

# make_root <suite> <folder> <packages> <apt cache folder or ""> [<source>...]: a minimal root
# of <suite> with <packages> (comma-separated, with what they depend on and no recommended
# package), made by mmdebstrap from the sources given: lines or files as mmdebstrap takes them,
# by default the machine's Debian mirror alone, checked with the machine's
# debian-archive-keyring (Debian 12's holds the keys of Debian 12 and 13, which sign trixie and
# sid too). Release files past their validity date are taken, as a mirror snapshot serves them.
# With a cache folder, the packages already there are used and those downloaded are added to
# it, so that roots made one after the other download each package once.
make_root() {
  local suite=$1 folder=$2 packages=$3 cache=$4
  shift 4
  local options=()
  if [ $# -eq 0 ]; then
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    options=(--keyring="$keyring")
    set -- "deb [signed-by=$keyring] $(debian_mirror) $suite main"
  fi
  if [ -n "$cache" ]; then
    mkdir -p "$cache"
    # shellcheck disable=SC2016  # "$1" is the root, in mmdebstrap's hook
    options+=(--setup-hook='mkdir -p "$1"/var/cache/apt/archives/'
              --setup-hook="sync-in $cache /var/cache/apt/archives/"
              --customize-hook="sync-out /var/cache/apt/archives $cache")
  fi
  mmdebstrap --quiet --variant=minbase --include="$packages" \
    --aptopt='Acquire::Check-Valid-Until "false"' "${options[@]}" "$suite" "$folder" "$@"
}

# What a GNOME user's computer has that this application uses: GTK 4 and WebKitGTK 6.0, fonts,
# the certificate store; an X server (virtual here) and a session bus; and what the runtime
# check itself needs, xwd for its screenshots. No -dev package and no other library: the
# release must bring the rest. RUNTIME_EXTRA_PACKAGES (comma-separated) adds packages, for
# development only, such as a library that the release cannot do without yet; one written
# <suite>:<package> goes to that suite's root alone (bookworm:libldap-2.5-0).
RUNTIME_PACKAGES=libgtk-4-1,libwebkitgtk-6.0-4,fonts-dejavu-core,ca-certificates,xvfb,xauth,dbus,x11-apps

# make_runtime_root <suite> <folder> <apt cache folder or "">
make_runtime_root() {
  local suite=$1 packages=$RUNTIME_PACKAGES extra
  local -a extras
  IFS=, read -r -a extras <<<"${RUNTIME_EXTRA_PACKAGES:-}"
  for extra in "${extras[@]}"; do
    case $extra in
    "$suite":*) packages+=",${extra#*:}" ;;
    *:*) ;;
    ?*) packages+=",$extra" ;;
    esac
  done
  make_root "$suite" "$2" "$packages" "$3"
}

# enter_root [--no-network] <folder> <command...>: runs the command as root inside the root, in
# a private mount and process namespace, from /root, with an empty environment but for the
# usual variables (and CI when set). The root is bound onto itself and becomes the namespace's
# root through pivot_root, with its own /proc, /sys, a /dev of the usual devices with a private
# /dev/pts and /dev/shm, and private /tmp and /run. Unlike chroot this keeps user namespaces
# usable (WebKit's sandbox needs them), and unlike bwrap it does not set no-new-privileges (the
# tests' setuid programs need it off). The root's /etc/hosts names localhost. With --no-network
# it has a network of its own with loopback alone, so that its services never meet the
# machine's ports, nor those of another root. Returns the command's status.
enter_root() {
  local network=()
  if [ "$1" = --no-network ]; then
    network=(--net)
    shift
  fi
  local folder=$1
  shift
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$folder/etc/hosts"
  unshare --mount --pid --fork --kill-child "${network[@]}" -- \
    bash -c "$_enter_root_script" enter "${#network[@]}" "$folder" "$@"
}

_enter_root_script=$(
  cat <<'EOS'
set -euo pipefail
private_network=$1 root=$2
shift 2
if [ "$private_network" != 0 ]; then
  ip link set lo up
fi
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
  ${CI:+CI=$CI} \
  bash -c 'cd /root && exec "$@"' run "$@"
EOS
)
