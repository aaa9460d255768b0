#!/usr/bin/env bash
# Fails unless the shared library exports exactly the functions named in the
# list file (one name a line; blank lines and text after # are ignored).
#   check_exports.sh <library> <list file>
set -euo pipefail
lib=$1
list=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | awk 'NF' | LC_ALL=C sort >"$work/listed"
nm -D --defined-only "$lib" | awk 'NF == 3' >"$work/symbols"
awk '{print $3}' "$work/symbols" | LC_ALL=C sort >"$work/exported"
status=0

if [ -n "$(uniq -d "$work/listed")" ]; then
  echo "Named twice in $list:"
  uniq -d "$work/listed"
  status=1
fi

if [ -n "$(awk '$2 != "T"' "$work/symbols")" ]; then
  echo "Exported symbols that are not functions:"
  awk '$2 != "T" {print $3 " (" $2 ")"}' "$work/symbols"
  status=1
fi

uniq "$work/listed" >"$work/expected"
if ! diff -u --label "$list" --label "exported by $lib" "$work/expected" "$work/exported"; then
  status=1
fi

if [ "$status" -eq 0 ]; then
  echo "exported C functions: $(wc -l <"$work/exported")"
fi
exit "$status"
