#!/usr/bin/env bash
# Checks the sources against the module graph that the build wrote:
#   check_includes.sh <build>/module-graph.txt <source root>
# Every project header a library's source includes must belong to the library itself or to a
# library it stands on (directly or through others), and `window`, `backend` and the update
# task must not stand on each other: only the entry wires them together.
set -euo pipefail
graph=$1
root=$2

declare -A folder_of deps_of program_deps
libraries=()
programs=()
while read -r library folder rest; do
  if [ "$library" = program ]; then
    # "program <target> <main source>: <libraries>": the main is held to what the program links.
    read -r main links <<<"$rest"
    main=${main%:}
    program_deps[$main]="$links"
    programs+=("$main")
    continue
  fi
  folder=${folder%:}
  folder_of[$library]=$folder
  deps_of[$library]=$rest
  libraries+=("$library")
done <"$graph"

# The library whose folder is the longest prefix of a path below src/.
library_of() {
  local path=$1 best="" best_len=0 library folder
  for library in "${libraries[@]}"; do
    folder=${folder_of[$library]#src/}
    if [[ $path == "$folder"/* && ${#folder} -gt $best_len ]]; then
      best=$library
      best_len=${#folder}
    fi
  done
  echo "$best"
}

# Everything a library stands on, directly or not; or a program's libraries and theirs.
closure() {
  local -A seen=()
  local queue=("$@") current dep
  for current in "$@"; do
    seen[$current]=1
  done
  while [ ${#queue[@]} -gt 0 ]; do
    current=${queue[0]}
    queue=("${queue[@]:1}")
    for dep in ${deps_of[$current]}; do
      if [ -z "${seen[$dep]:-}" ]; then
        seen[$dep]=1
        queue+=("$dep")
      fi
    done
  done
  echo "${!seen[@]}"
}

# check_file <file> <library or program name> <what it reaches>
check_file() {
  local file=$1 name=$2 reach=$3 relative included owner
  relative=${file#"$root"/src/}
  while IFS= read -r included; do
    owner=$(library_of "$included")
    [ -n "$owner" ] || continue
    if [ "$owner" != "$name" ] && [[ $reach != *" $owner "* ]]; then
      echo "$relative includes $included of $owner, which $name does not stand on"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
}

status=0
for main in "${programs[@]}"; do
  check_file "$root/$main" "$main" " $(closure ${program_deps[$main]}) "
done
for library in "${libraries[@]}"; do
  reach=" $(closure "$library") "
  while IFS= read -r file; do
    relative=${file#"$root"/src/}
    [ "$(library_of "$relative")" = "$library" ] || continue
    [ -z "${program_deps[src/$relative]+set}" ] || continue
    check_file "$file" "$library" "$reach"
  done < <(find "$root/${folder_of[$library]}" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
done

for library in qel_window qel_backend qel_update_task; do
  reach=" $(closure "$library") "
  for other in qel_window qel_backend qel_update_task; do
    if [ "$other" != "$library" ] && [[ $reach == *" $other "* ]]; then
      echo "$library stands on $other: only src/main may wire them together"
      status=1
    fi
  done
done

[ $status -eq 0 ] && echo "every include follows the module graph"
exit $status
