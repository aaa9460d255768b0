#!/usr/bin/env bash
# Sets up what is missing, builds the library, the hidapi double and the C host
# program, and runs the main job: the host program drives virtual readers of
# all five kinds through the library's C interface (no reader is attached
# here), then installs a firmware update through a reader's bootloader and one
# into a reader's dormant flash slot.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build=build/demo
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The double and the package generator live with the tests; no test is built.
cmake --build "$build" --target tevrix_device_library tvx_fakehid tevrix_host tvx_make_update_package

host=$build/examples/tevrix_host
# The double carries hidapi's name: found first, it stands in for the system's.
export LD_LIBRARY_PATH="$PWD/$build/fakehid${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

# Serial numbers of letters and digits, as the readers' labels carry them.
echo
echo "== One virtual reader of each kind: identity, status, one measurement"
TVX_FAKEHID_READERS=ovra96:OV96A0001,ovrasolo:OVS0002,dorv96:DV96B0003,dorv384:DV384C0004,sivo96:SV96D0005 "$host"

packages=$build/demo-packages
mkdir -p "$packages"
echo
echo "== Firmware update through the bootloader"
"$build/tests/support/updatepackage/tvx_make_update_package" dorv96 direct "$packages/dorv96-direct.zip"
TVX_FAKEHID_READERS=dorv96:DV96B0006 "$host" --update "$packages/dorv96-direct.zip"

echo
echo "== Firmware update into the dormant flash slot"
"$build/tests/support/updatepackage/tvx_make_update_package" sivo96 ab "$packages/sivo96-ab.zip"
TVX_FAKEHID_READERS=sivo96:SV96D0007:ab "$host" --update "$packages/sivo96-ab.zip"
