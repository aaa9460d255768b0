#!/usr/bin/env bash
# Runs the C host program as scripts/run-demo.sh does, the hidapi double found
# first through LD_LIBRARY_PATH: against one virtual reader of each kind, and
# fails unless it measured every one of them and printed what a lab user can
# read (lines within 100 columns, each reader's own serial number, optical
# densities of a plate); against a reader the user may not open, and fails
# unless the failed open points at the README's section on access and names
# the folder the README was installed in with the library the program
# loaded, or, where none was installed (a build tree), the library's
# directory; then, given the update-package generator, once more for an
# update through the bootloader and one into the flash slots, and fails
# unless both readers report the version the generator printed, and once with
# a package for another kind, which must fail, say so and show the reader as
# the update left it.
#   check_host.sh <host program> <directory of the double> <README folder | none:<library directory>> \
#                 [<package generator>]
set -euo pipefail
host=$1
export LD_LIBRARY_PATH="$2${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
readme=$3
generator=${4:-}

fail() {
  echo "$*"
  exit 1
}

# Runs the host program with the readers given; prints and keeps its output
# (stdout) and its messages (stderr), and fails unless it ends with the status
# expected (0 unless given).
run() {
  local readers=$1 expected=$2
  shift 2
  local status=0
  output=$(TVX_FAKEHID_READERS=$readers "$host" "$@" 2>"$work/stderr") || status=$?
  messages=$(cat "$work/stderr")
  echo "$output"
  [ -z "$messages" ] || echo "$messages"
  [ "$status" = "$expected" ] || fail "the host program ended with status $status, not $expected"
  if awk 'length > 100 { exit 1 }' <<<"$output"; then :; else fail "a line is wider than 100 columns"; fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run "ovra96:H1,ovrasolo:H2,dorv96:H3,dorv384:H4,sivo96:H5" 0
for measurement in "96-well absorbance" "single-sample absorbance" "96-well luminescence" "384-well luminescence" \
                   "96-well fluorescence"; do
  grep -q "^  $measurement, " <<<"$output" || fail "no $measurement measurement"
done
grep -q "^5 readers measured.$" <<<"$output"
for serial in H1 H2 H3 H4 H5; do
  grep -q "serial number $serial, " <<<"$output" || fail "reader $serial shows another serial number"
done
[ "$(grep -c '^  uptime: [0-9]* h [0-9]* min [0-9]* s$' <<<"$output")" = 5 ] || fail "an uptime of no hours"
grep -q "^  result flag clear: " <<<"$output" || fail "the result flag is not told in words"
# The absorbance plate: twelve optical densities a row, all between 0.04 and 3.5.
awk '/^   OD / { rows = 8; next }
     rows > 0 { --rows; for (i = 2; i <= NF; ++i) if ($i < 0.04 || $i > 3.5) bad = 1; if (NF != 13) bad = 1; seen++ }
     END { exit !(seen == 8 && !bad) }' <<<"$output" || fail "the optical densities are not those of a plate"

# A listed reader whose node the user may not open: the open fails as for a
# reader that is not there, and the message names the README's section on
# access, which must be there, and where that README is. The program names
# directories as the system resolves them.
section="Access to the readers on Linux"
run "dorv96:H9:noaccess" 1
grep -q "see \"$section\" in README.md" <<<"$messages" || fail "the failed open does not point at the section on access"
grep -qx "### $section" "$(dirname "$0")/../../README.md" || fail "the README has no section \"$section\""
case $readme in
  none:*)
    loaded_from=$(readlink -f "${readme#none:}")
    grep -qxF "  none is there for the library this program loaded, from $loaded_from" <<<"$messages" ||
      fail "the failed open does not say that no README is installed with the library in $loaded_from"
    ;;
  *)
    folder=$(readlink -f "$readme")
    grep -qxF "  installed with the library in $folder" <<<"$messages" ||
      fail "the failed open does not name $folder, where the README was installed"
    grep -qx "### $section" "$folder/README.md" || fail "the README in $folder has no section \"$section\""
    ;;
esac

if [ -n "$generator" ]; then
  for flow in "dorv96 direct dorv96:U1" "sivo96 ab sivo96:U2:ab"; do
    read -r kind name readers <<<"$flow"
    generated=$("$generator" "$kind" "$name" "$work/$kind.zip")
    echo "$generated"
    version=$(sed -n 's/.*, firmware version \(0x[0-9A-F]*\),.*/\1/p' <<<"$generated")
    [ -n "$version" ] || fail "the generator printed no firmware version"
    run "$readers" 0 --update "$work/$kind.zip"
    grep -q "^  firmware version 0x02040000$" <<<"$output" || fail "no firmware version before the update"
    grep -q "^  updated to firmware version $version$" <<<"$output" || fail "not the package's version after the update"
  done

  # A package for the 96-well luminescence reader offered to the fluorescence reader.
  run "sivo96:W1" 1 --update "$work/dorv96.zip"
  grep -q "the package is for another kind of reader" <<<"$messages" || fail "the refusal is not told"
  grep -q "^  after the failed update, firmware version 0x02040000$" <<<"$output" || fail "no version after the failure"
  grep -q "^  status: ok$" <<<"$output" || fail "no state after the failure"
fi
