#!/usr/bin/env bash
# Unpacks Debian's source package of zstd (the archive's version, Debian's patches applied) into
# <folder>/zstd, for the fuzz build: it compiles libzstd from there with the fuzzers'
# instrumentation (fuzz/CMakeLists.txt), so that coverage reaches into the decoder. Does nothing
# when the source is there already.
#
# apt-get source needs source entries. Where none is configured, this adds them in a file of its
# own, /etc/apt/sources.list.d/qel-fuzz-source.sources (deb822) and .list (one-line): a deb-src
# twin of each configured deb entry of an archive that carries zstd, then runs `apt-get update`.
# Only the fuzz build needs them; `make run` and `make test` never call this. dpkg-source, which
# unpacks the source, comes with build-essential (scripts/install-deps.sh). The source stays until
# <folder>/zstd is removed.
#
# Usage: scripts/fetch-zstd-source.sh <folder>
set -euo pipefail
folder=$1
if [ -f "$folder/zstd/lib/zstd.h" ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
if ! apt-get source --print-uris zstd >/dev/null 2>&1; then
  # The archives whose package lists hold zstd, as apt-cache policy names them:
  # "500 http://deb.debian.org/debian bookworm/main amd64 Packages".
  archives=$(apt-cache policy zstd | awk '$NF == "Packages" && $2 ~ /:\/\// { sub(/\/*$/, "/", $2); print $2 }' | sort -u)
  if [ -z "$archives" ]; then
    echo "fetch-zstd-source: no configured archive carries zstd (apt-cache policy zstd)" >&2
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
    echo "fetch-zstd-source: found no deb entry of an archive that carries zstd to add deb-src for" >&2
    exit 1
  fi
  header="# Source entries for the fuzz build's zstd (scripts/fetch-zstd-source.sh)"
  if [ -n "$deb822" ]; then
    printf '%s\n%s\n' "$header" "$deb822" | $sudo tee /etc/apt/sources.list.d/qel-fuzz-source.sources >/dev/null
  fi
  if [ -n "$oneline" ]; then
    printf '%s\n%s\n' "$header" "$oneline" | $sudo tee /etc/apt/sources.list.d/qel-fuzz-source.list >/dev/null
  fi
  echo "fetch-zstd-source: added deb-src entries; apt-get update"
  $sudo apt-get update -qq
fi

# apt-get source downloads the .dsc and its tarballs into the working folder and unpacks them
# with dpkg-source (into <source package>-<upstream version>/, e.g. libzstd-1.5.4+dfsg2/); the unpacked tree then moves to <folder>/zstd.
# The newest version first; an archive may not serve every version's source (a mirror of the
# security archive without its source pool), so an older one of the same release is the fallback.
mkdir -p "$folder/download"
cd "$folder/download"
find . -mindepth 1 -maxdepth 1 -type d -exec rm -rf {} +
fetched=""
for version in $(apt-cache showsrc zstd | sed -n 's/^Version: //p' | sort -u -r -V); do
  if apt-get source -qq "zstd=$version"; then
    fetched=$version
    break
  fi
  echo "fetch-zstd-source: the source of zstd $version could not be fetched; trying an older one" >&2
done
if [ -z "$fetched" ]; then
  echo "fetch-zstd-source: no version of zstd's source could be fetched" >&2
  exit 1
fi
unpacked=(./*/)
if [ ${#unpacked[@]} -ne 1 ] || [ ! -f "${unpacked[0]}lib/zstd.h" ]; then
  echo "fetch-zstd-source: apt-get source zstd left no single source tree in $PWD" >&2
  exit 1
fi
rm -rf ../zstd
mv "${unpacked[0]}" ../zstd
echo "fetch-zstd-source: zstd $fetched unpacked in $(cd .. && pwd)/zstd"
