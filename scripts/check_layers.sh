#!/usr/bin/env bash
# Refuses an include that reaches up: each module of src/ (and the publisher
# in tools/publish) may include only itself and the modules listed for it.
#
#   base <- {platform, crypto} <- {zip, verify, package} <- staging <- install <- driver <- main
#   client (the game's update client) uses base, platform, crypto, verify and package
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
  [client]="base platform crypto verify package client"
  [publish]="base platform crypto zip verify package staging publish"
)
status=0
while IFS= read -r file; do
  case "$file" in
    src/*/*) module=${file#src/}; module=${module%%/*} ;;
    tools/publish/*) module=publish ;;
    *) continue ;;
  esac
  [ -n "${allowed[$module]+set}" ] || { echo "$file: module $module has no layer"; status=1; continue; }
  while IFS= read -r included; do
    target=${included%%/*}
    [ "$target" = "$included" ] && continue  # same-folder or generated file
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
exit $status
