#!/usr/bin/env bash
# Refuses an include that reaches up: each module of src/ (and the publisher
# in tools/publish) may include only itself and the modules listed for it.
# Refuses an include cycle too: among the modules, and among the files of one
# module (a file's .h and .cc counting as one), so that each can be read
# standing on the ones below it.
#
#   base <- {platform, crypto} <- {zip, verify, package} <- staging <- install <- driver <- main
#   client (the game's update client) uses base, platform, crypto, verify and package,
#   and of install the names and the lock of an installation
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A allowed=(
  [base]="base"
  [platform]="base platform"
  [crypto]="base crypto"
  [zip]="base platform zip"
  [verify]="base platform crypto verify"
  [package]="base platform crypto package"
  [staging]="base platform crypto zip verify package staging"
  [install]="base platform crypto zip verify package staging install"
  [driver]="base platform crypto zip verify package staging install driver"
  [client]="base platform crypto verify package install client"
  [publish]="base platform crypto zip verify package staging publish"
)
status=0
module_edges=()  # "{module} {module it includes}"
file_edges=()    # "{module}/{file} {module}/{file it includes}", without extensions
while IFS= read -r file; do
  case "$file" in
    src/*/*) module=${file#src/}; module=${module%%/*} ;;
    tools/publish/*) module=publish ;;
    *) continue ;;
  esac
  [ -n "${allowed[$module]+set}" ] || { echo "$file: module $module has no layer"; status=1; continue; }
  name=${file##*/}
  unit=$module/${name%.*}
  while IFS= read -r included; do
    target=${included%%/*}
    if [ "$target" = "$included" ] || [ "$target" = "$module" ]; then
      # The same folder (a generated file has no folder and is no source).
      [ "$target" = "$included" ] && [ ! -e "${file%/*}/$included" ] && continue
      name=${included##*/}
      [ "$module/${name%.*}" != "$unit" ] && file_edges+=("$unit $module/${name%.*}")
      continue
    fi
    module_edges+=("$module $target")
    if [[ " ${allowed[$module]} " != *" $target "* ]]; then
      echo "$file includes $included: $module may not include $target"
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files 'src/*' 'tools/publish/*'
else
  find src tools/publish -type f | LC_ALL=C sort
fi | grep -E '\.(h|cc|inc)$')
# tsort names the members of each loop it finds, one "tsort: {node}" line each.
for kind in modules files; do
  if [ "$kind" = modules ]; then edges=("${module_edges[@]}"); else edges=("${file_edges[@]}"); fi
  [ ${#edges[@]} -gt 0 ] || continue
  loops=$({ printf '%s\n' "${edges[@]}" | tsort 2>&1 >/dev/null || true; } |
    sed -n 's/^tsort: \([^ ]*\)$/\1/p' | tr '\n' ' ')
  if [ -n "$loops" ]; then
    echo "include cycle among the $kind: ${loops% }"
    status=1
  fi
done
exit $status
