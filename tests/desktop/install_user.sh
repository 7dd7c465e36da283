#!/usr/bin/env bash
# The per-user install, on the display that tests/support/with-display.sh provides:
#   install_user.sh <staged bundle> <identifier> <version> <work folder> <qel-ai-release>
# Run as root, it runs as nobody. A new user extracts the release tarball in a temporary home and runs qel-ai/install; the
# desktop entry, launched as a desktop launches it, shows the window with the identifier as its
# class and with an icon, and the backend runs on the bundle's own node; installing again
# replaces the bundle; the uninstall leaves nothing that the install wrote, and the data stays;
# where the user has since replaced a folder by a link, the uninstall leaves what it leads to.
set -euo pipefail
. "$(dirname "$0")/../support/test_helpers.sh"
staged=$1 identifier=$2 version=$3 work=$4 release_tool=$5

# Run as root, the whole install runs as nobody, in a folder of its own in the temporary folder
# that root removes; the build and source folders may be closed to other users (a home folder
# of mode 0700), so root makes the release tarball, and nobody runs a copy of this script.
if [ "$(id -u)" -eq 0 ]; then
  run=$(mktemp -d "${TMPDIR:-/tmp}/qel-install-user.XXXXXX")
  chmod 0755 "$run"
  mkdir -m 0700 "$run/runtime"
  mkdir -p "$run/tests/desktop" "$run/tests/support"
  install -m 0755 "$0" "$run/tests/desktop/install_user.sh"
  install -m 0644 "$(dirname "$0")/../support/test_helpers.sh" "$run/tests/support/"
  status=0
  "$release_tool" package "$staged" --version "$version" --out-dir "$run" >/dev/null || status=$?
  chown -R nobody:nogroup "$run"
  if [ "$status" = 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH="$PATH" DISPLAY="$DISPLAY" \
      GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 \
      XDG_RUNTIME_DIR="$run/runtime" QEL_USER_RUN="$run" \
      dbus-run-session -- "$run/tests/desktop/install_user.sh" "$@" || status=$?
  else
    echo "FAIL: qel-ai-release package failed" >&2
  fi
  for pid in $(pgrep -f "^$run/" || true); do kill -KILL "$pid" 2>/dev/null || true; done
  if [ "$status" = 0 ]; then
    remove_tree "$run"
  else
    echo "kept $run" >&2
  fi
  exit "$status"
fi

run=${QEL_USER_RUN:-$(mktemp -d "$work/user.XXXXXX")}
keep=0
cleanup() {
  for pid in $(pgrep -f "^$run/" || true); do kill -KILL "$pid" 2>/dev/null || true; done
  # A run as root removes the folder itself, as root.
  if [ "$keep" = 1 ] || [ -n "${QEL_USER_RUN:-}" ]; then return 0; fi
  remove_tree "$run"
  return 0
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  keep=1
  exit 1
}

export HOME="$run/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_CONFIG_HOME="$HOME/.config" XDG_STATE_HOME="$HOME/.local/state"
# The desktop reads entries and icons from the user's folder first.
export XDG_DATA_DIRS="$XDG_DATA_HOME:/usr/local/share:/usr/share"
mkdir -p "$HOME" "$run/download"
snapshot() { (cd "$HOME" && find . | sort); }

# The release tarball is the update package, made as a maker makes it (by root, above, when
# run as root).
tarball="$run/qel-ai-$version-linux-x64.tar.gz"
if [ ! -f "$tarball" ]; then
  "$release_tool" package "$staged" --version "$version" --out-dir "$run" >/dev/null ||
    fail "qel-ai-release package failed"
fi
snapshot >"$run/before"
tar -xzf "$tarball" -C "$run/download"
"$run/download/qel-ai/install" >"$run/install.out" || fail "install: $(cat "$run/install.out")"
snapshot >"$run/installed"

bundle="$XDG_DATA_HOME/$identifier-app/qel-ai"
entry="$XDG_DATA_HOME/applications/$identifier.desktop"
[ -x "$bundle/qel-ai-desktop" ] || fail "no bundle at $bundle"
desktop-file-validate "$entry" || fail "the installed entry does not validate"
# The entry and the command start the bundle's launcher, which becomes the program (the
# window's process below is the program itself).
grep -qxF "Exec=\"$bundle/launch\"" "$entry" || fail "the entry runs $(grep ^Exec= "$entry")"
[ "$(readlink -f "$HOME/.local/bin/qel-ai")" = "$bundle/launch" ] ||
  fail "the command qel-ai does not start the bundle's launcher"
for size in 16x16 32x32 48x48 128x128 256x256 512x512; do
  [ -s "$XDG_DATA_HOME/icons/hicolor/$size/apps/$identifier.png" ] || fail "no $size icon"
done
[ -s "$XDG_DATA_HOME/icons/hicolor/scalable/apps/$identifier.svg" ] || fail "no scalable icon"
[ -s "$XDG_DATA_HOME/metainfo/$identifier.metainfo.xml" ] || fail "no metadata"
# The downloaded copy goes: the installed bundle stands alone.
rm -rf "$run/download"

# Launched as a desktop launches it.
gio launch "$entry" || fail "gio launch failed"
window=""
for _ in $(seq 1 1200); do
  window=$(xdotool search --onlyvisible --classname "^$identifier\$" 2>/dev/null | head -1) || true
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window of class $identifier within two minutes"
class=$(xprop -id "$window" WM_CLASS)
[ "$class" = "WM_CLASS(STRING) = \"$identifier\", \"$identifier\"" ] || fail "the window's class: $class"
xprop -id "$window" _NET_WM_ICON | grep -q "Icon (32 x 32)" ||
  fail "the window has no 32 x 32 icon: $(xprop -id "$window" _NET_WM_ICON | head -c 200)"
pid=$(xprop -id "$window" _NET_WM_PID | awk '{ print $3 }')
[ "$(readlink "/proc/$pid/exe")" = "$bundle/qel-ai-desktop" ] ||
  fail "the window's program is $(readlink "/proc/$pid/exe")"
# The backend runs on the bundle's node, not on one from PATH.
backend=""
for _ in $(seq 1 1200); do
  for child in $(pgrep -P "$pid" || true); do
    [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$bundle/node" ] && backend=$child
  done
  [ -n "$backend" ] && break
  sleep 0.1
done
[ -n "$backend" ] || fail "no backend on $bundle/node"
kill -TERM "$pid"
for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null || fail "the shell did not end on TERM"
data="$XDG_DATA_HOME/$identifier"
[ -d "$data" ] || fail "the run made no data folder at $data"

# Installing again replaces the installed copy and places the same files; a previous version
# that an update kept beside the copy replaced goes with it.
tar -xzf "$tarball" -C "$run" qel-ai
touch "$bundle/left-by-the-old-copy"
cp -a "$bundle" "$bundle.previous"
"$run/qel-ai/install" >/dev/null || fail "the second install failed"
[ ! -e "$bundle/left-by-the-old-copy" ] || fail "the second install kept the old bundle"
[ ! -e "$bundle.previous" ] || fail "the second install kept the previous version"
rm -rf "$run/qel-ai"
[ "$(cd "$XDG_DATA_HOME/$identifier-app" && ls -A)" = "installed-files
qel-ai" ] || fail "beside the bundle: $(ls -A "$XDG_DATA_HOME/$identifier-app")"

# The uninstall removes a previous version that an update kept.
mkdir -p "$bundle.previous/resources"
"$bundle/uninstall" >/dev/null || fail "uninstall failed"
[ ! -e "$bundle.previous" ] || fail "the uninstall left the previous version"
# What the install wrote is gone, but the folders that hold the data folder.
snapshot >"$run/after"
while IFS= read -r path; do
  case "./${data#"$HOME"/}/" in
    "$path"/*) continue ;;
  esac
  fail "the uninstall left $path"
done < <(comm -12 <(comm -13 "$run/before" "$run/installed") "$run/after")
[ -d "$data" ] || fail "the uninstall removed the data folder"
[ ! -e "$HOME/.local/bin" ] || fail "the uninstall left ~/.local/bin"

# Installed once more; then folders that the install made are replaced by links to copies
# elsewhere, which hold an entry and an icon link of the same names. The uninstall leaves those
# as they are and names each one it left.
tar -xzf "$tarball" -C "$run" qel-ai
"$run/qel-ai/install" >/dev/null || fail "the third install failed"
rm -rf "$run/qel-ai"
relinked=(applications icons/hicolor/48x48/apps)
for folder in "${relinked[@]}"; do
  mkdir -p "$run/elsewhere/$folder"
  cp -a "$XDG_DATA_HOME/$folder/." "$run/elsewhere/$folder/"
  rm -rf "${XDG_DATA_HOME:?}/$folder"
  ln -s "$run/elsewhere/$folder" "$XDG_DATA_HOME/$folder"
done
elsewhere() {
  (cd "$run/elsewhere" && find . -printf '%p %y %l\n' | sort && cat "applications/$identifier.desktop")
}
elsewhere >"$run/elsewhere.before"
[ -s "$run/elsewhere/applications/$identifier.desktop" ] || fail "no entry to leave"
"$bundle/uninstall" >/dev/null 2>"$run/uninstall.err" ||
  fail "uninstall failed: $(cat "$run/uninstall.err")"
elsewhere | diff "$run/elsewhere.before" - >&2 || fail "the uninstall changed what the links lead to"
for left in "applications/$identifier.desktop" "icons/hicolor/48x48/apps/$identifier.png"; do
  grep -qF "/$left is no longer where the install placed it" "$run/uninstall.err" ||
    fail "the uninstall did not name $left: $(cat "$run/uninstall.err")"
done
[ ! -e "$bundle" ] || fail "the uninstall after the links left the bundle"
echo "installed, launched, installed again and uninstalled for one user"
