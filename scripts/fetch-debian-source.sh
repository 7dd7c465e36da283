#!/usr/bin/env bash
# Unpacks Debian's source package <source> (the archive's newest version that can be fetched,
# Debian's patches applied) into <folder>/<source>. The build compiles libarchive from there
# (cmake/Libarchive.cmake, at configure time), and the fuzz build libzstd with the fuzzers'
# instrumentation (fuzz/CMakeLists.txt). Does nothing when that version is there already; when
# the archive has a newer one (a security update), fetches it, and keeps the tree it has if the
# newer one cannot be fetched.
#
# apt-get source needs source entries. Where none is configured, this adds them in a file of its
# own, /etc/apt/sources.list.d/qel-debian-source.sources (deb822) and .list (one-line): a deb-src
# twin of each configured deb entry of an archive that carries <binary>, a binary package built
# from <source> (default: <source>), then runs `apt-get update` (through sudo when not root).
# dpkg-source, which unpacks the source, comes with build-essential (scripts/install-deps.sh).
#
# Usage: scripts/fetch-debian-source.sh <source> <folder> [<binary>]
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 <source package> <folder> [<binary package>]" >&2
  exit 2
fi
source=$1
folder=$2
binary=${3:-$1}
tree="$folder/$source"
me="fetch-debian-source ($source)"

# The version unpacked already, from the first line of its changelog: "zstd (1.5.4+dfsg2-5) ...".
have=""
if [ -f "$tree/debian/changelog" ]; then
  have=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$tree/debian/changelog")
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
if ! apt-get source --print-uris "$source" >/dev/null 2>&1; then
  # With a tree to build from, a machine without source entries is left as it is.
  if [ -n "$have" ]; then
    exit 0
  fi
  # The archives whose package lists hold the binary package, as apt-cache policy names them:
  # "500 http://deb.debian.org/debian bookworm/main amd64 Packages".
  archives=$(apt-cache policy "$binary" | awk '$NF == "Packages" && $2 ~ /:\/\// { sub(/\/*$/, "/", $2); print $2 }' | sort -u)
  if [ -z "$archives" ]; then
    echo "$me: no configured archive carries $binary (apt-cache policy $binary)" >&2
    exit 1
  fi
  deb822=""
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # A stanza of type deb, enabled, one of whose URIs is such an archive, again as deb-src.
    stanzas=$(awk -v archives="$archives" '
      BEGIN { RS = ""; FS = "\n"; n = split(archives, list, "\n"); for (i = 1; i <= n; i++) carries[list[i]] = 1 }
      {
        deb = 0; enabled = 1; ours = 0; out = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (line ~ /^Types:/) { if (line ~ /[: ]deb( |$)/) deb = 1; line = "Types: deb-src" }
          if (line ~ /^Enabled:[ \t]*no/) enabled = 0
          if (line ~ /^URIs:/) {
            m = split(substr(line, 6), uris, /[ \t]+/)
            for (j = 1; j <= m; j++) { u = uris[j]; sub(/\/*$/, "/", u); if (u in carries) ours = 1 }
          }
          out = out line "\n"
        }
        if (deb && enabled && ours) printf "%s\n", out
      }' "$file")
    if [ -n "$stanzas" ]; then
      deb822+="$stanzas"$'\n\n'
    fi
  done
  oneline=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk -v archives="$archives" '
      BEGIN { n = split(archives, list, "\n"); for (i = 1; i <= n; i++) carries[list[i]] = 1 }
      $1 == "deb" {
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        u = $i; sub(/\/*$/, "/", u)
        if (u in carries) { sub(/^deb/, "deb-src"); print }
      }' || true)
  if [ -z "$deb822" ] && [ -z "$oneline" ]; then
    echo "$me: found no deb entry of an archive that carries $binary to add deb-src for" >&2
    exit 1
  fi
  header="# Source entries for the sources the build compiles (scripts/fetch-debian-source.sh)"
  if [ -n "$deb822" ]; then
    printf '%s\n%s\n' "$header" "$deb822" | $sudo tee /etc/apt/sources.list.d/qel-debian-source.sources >/dev/null
  fi
  if [ -n "$oneline" ]; then
    printf '%s\n%s\n' "$header" "$oneline" | $sudo tee /etc/apt/sources.list.d/qel-debian-source.list >/dev/null
  fi
  echo "$me: added deb-src entries; apt-get update"
  $sudo apt-get update -qq
fi

# apt-get source downloads the .dsc and its tarballs into the working folder and unpacks them
# with dpkg-source (into <source package>-<upstream version>/, e.g. libzstd-1.5.4+dfsg2/); the
# unpacked tree then moves to <folder>/<source>. The newest version first; an archive may not
# serve every version's source (a mirror of the security archive without its source pool), so an
# older one of the same release is the fallback, down to the version unpacked already.
mkdir -p "$folder/download"
cd "$folder/download"
find . -mindepth 1 -maxdepth 1 -exec rm -rf {} +
fetched=""
for version in $(apt-cache showsrc "$source" | sed -n 's/^Version: //p' | sort -u -r -V); do
  if [ -n "$have" ] && dpkg --compare-versions "$version" le "$have"; then
    exit 0
  fi
  if apt-get source -qq "$source=$version" >/dev/null; then
    fetched=$version
    break
  fi
  echo "$me: the source of $source $version could not be fetched; trying an older one" >&2
done
if [ -z "$fetched" ]; then
  if [ -n "$have" ]; then
    echo "$me: no newer source could be fetched; keeping $source $have" >&2
    exit 0
  fi
  echo "$me: no version of $source's source could be fetched" >&2
  exit 1
fi
unpacked=(./*/)
if [ ${#unpacked[@]} -ne 1 ] || [ ! -f "${unpacked[0]}debian/changelog" ]; then
  echo "$me: apt-get source $source left no single source tree in $PWD" >&2
  exit 1
fi
rm -rf "../$source"
mv "${unpacked[0]}" "../$source"
find . -mindepth 1 -maxdepth 1 -exec rm -rf {} +
echo "$me: $source $fetched unpacked in $(cd .. && pwd)/$source"
