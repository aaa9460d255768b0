#!/usr/bin/env bash
# Runs the C host program as scripts/run-demo.sh does, the hidapi double found
# first through LD_LIBRARY_PATH: against one virtual reader of each kind, and
# fails unless it measured every one of them; then, given the update-package
# generator, once more for an update through the bootloader and one into the
# flash slots, and fails unless both readers report the package's version.
#   check_host.sh <host program> <directory of the double> [<package generator>]
set -euo pipefail
host=$1
export LD_LIBRARY_PATH="$2${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
generator=${3:-}

# Runs the host program with the readers given; prints and keeps its output.
run() {
  local readers=$1
  shift
  output=$(TVX_FAKEHID_READERS=$readers "$host" "$@") || {
    local status=$?
    echo "$output"
    echo "the host program ended with status $status"
    exit 1
  }
  echo "$output"
}

run "ovra96:H1,ovrasolo:H2,dorv96:H3,dorv384:H4,sivo96:H5"
for measurement in "96-well absorbance" "single-sample absorbance" "96-well luminescence" "384-well luminescence" \
                   "96-well fluorescence"; do
  if ! grep -q "^  $measurement, " <<<"$output"; then
    echo "no $measurement measurement"
    exit 1
  fi
done
grep -q "^5 readers measured.$" <<<"$output"

if [ -n "$generator" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  for flow in "dorv96 direct dorv96:U1" "sivo96 ab sivo96:U2:ab"; do
    read -r kind name readers <<<"$flow"
    "$generator" "$kind" "$name" "$work/$kind.zip"
    run "$readers" --update "$work/$kind.zip"
    # sys 0x01000000 before, one step up after.
    grep -q "^  firmware 16777216 " <<<"$output"
    grep -q "^  updated, firmware 16842752 " <<<"$output"
  done
fi
