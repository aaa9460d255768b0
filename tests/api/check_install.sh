#!/usr/bin/env bash
# Installs the library into a temporary prefix, checks what was installed,
# moves the prefix elsewhere (nothing may point back at the build or the
# first prefix), and builds the C host program against it as other projects
# do: once through the CMake package, once through pkg-config and the plain
# compiler. Both programs then run against the hidapi double (check_host.sh),
# and must name the folder the README was installed in; the second once more
# with the library two levels below the prefix, as in lib/<multiarch>.
#   check_install.sh <build dir> <config> <C compiler> <pkg-config> <directory of the double> \
#                    <cmake generator> [<make program>]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
config=$2 cc=$3 pkg_config=$4 fakehid=$5 generator=$6 make_program=${7:-}

fail() {
  echo "$*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --config "$config" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

# The public header alone, beside the library and its two links.
headers=$(cd "$prefix" && find . -name '*.h' -o -name '*.hh' -o -name '*.hpp')
[ "$(basename "$headers")" = tevrixdevicelibrary.h ] || fail "installed headers: $headers"
pc=$(find "$prefix" -name tevrix_device_library.pc)
[ -n "$pc" ] || fail "no pkg-config file installed"
libdir=$(dirname "$(dirname "$pc")")
library=$(readlink -f "$libdir/libtevrix_device_library.so")
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ -n "$soname" ] && [ "$(readlink -f "$libdir/$soname")" = "$library" ] ||
  fail "the link for the SONAME ($soname) does not lead to $library"
# The core beside it, under the SONAME the library names.
core_soname=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(libtevrix_device_library_core[^]]*\)\]/\1/p')
core=$(readlink -f "$libdir/${core_soname:-libtevrix_device_library_core}")
[ -n "$core_soname" ] && [ -f "$core" ] || fail "no core library ($core_soname) beside $library"

# On Linux, the udev rules for the readers.
if [ "$(uname -s)" = Linux ]; then
  [ -n "$(find "$prefix" -name 70-tevrix-readers.rules)" ] || fail "no udev rules installed"
fi
# The README where the host program says it is, with the section it names.
readme_folder=$prefix/share/doc/tevrix_device_library
grep -qx "### Access to the readers on Linux" "$readme_folder/README.md" ||
  fail "no README with the section on access in share/doc/tevrix_device_library"

# The packages carry the version the installed header declares.
header=$prefix/${headers#./}
version=
for part in MAJOR MINOR PATCH; do
  number=$(sed -n "s/^#define TEVRIX_VERSION_$part \+\([0-9]\+\)\$/\1/p" "$header")
  [ -n "$number" ] || fail "the installed header defines no TEVRIX_VERSION_$part"
  version=$version${version:+.}$number
done
pc_version=$(PKG_CONFIG_PATH="$libdir/pkgconfig" "$pkg_config" --modversion tevrix_device_library)
[ "$pc_version" = "$version" ] || fail "pkg-config gives version $pc_version, the header $version"

# Relocatable: the package files name neither this tree nor the prefix they
# were installed into, and the library and its core, their debug information
# aside, name neither tree (no run path into the build among them).
while IFS= read -r file; do
  for path in "$source_dir" "$build" "$work"; do
    if grep -qF "$path" "$file"; then
      fail "${file#"$prefix"/} names $path"
    fi
  done
done < <(find "$prefix" -name '*.cmake' -o -name '*.pc')
for installed in "$library" "$core"; do
  objcopy --strip-debug "$installed" "$work/library"
  for path in "$source_dir" "$build"; do
    if grep -qF "$path" "$work/library"; then
      fail "the installed $(basename "$installed") names $path"
    fi
  done
done

# Through find_package, asking for exactly that version, and the imported
# target.
cmake -S "$here/downstream" -B "$work/cmake-build" -G "$generator" ${make_program:+"-DCMAKE_MAKE_PROGRAM=$make_program"} \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
      -DTVX_HOST_SOURCE="$source_dir/examples/tevrix_host.c" -DTVX_LIBRARY_VERSION="$version" >/dev/null
found=$(sed -n 's/^tevrix_device_library_DIR:PATH=//p' "$work/cmake-build/CMakeCache.txt")
[ "$found" = "$libdir/cmake/tevrix_device_library" ] || fail "find_package took the package in $found"
cmake --build "$work/cmake-build" >/dev/null
echo "== built through find_package"
"$here/check_host.sh" "$work/cmake-build/tevrix_host" "$fakehid" "$readme_folder"

# Through pkg-config and the plain compiler; the program finds the library
# through LD_LIBRARY_PATH as one on a system path would.
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" "$pkg_config" --cflags --libs tevrix_device_library)
# shellcheck disable=SC2086
"$cc" -std=c99 -o "$work/tevrix_host" "$source_dir/examples/tevrix_host.c" $flags
echo "== built through pkg-config"
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$here/check_host.sh" "$work/tevrix_host" "$fakehid" \
  "$readme_folder"

# The library and its core one level further down, where a multiarch
# library directory puts them; the library loads the core from its own
# directory.
multiarch=$libdir/tvx-multiarch
mkdir "$multiarch"
cp -L "$libdir/$soname" "$libdir/$core_soname" "$multiarch/"
echo "== the library in ${multiarch#"$prefix"/}"
LD_LIBRARY_PATH="$multiarch${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$here/check_host.sh" "$work/tevrix_host" "$fakehid" \
  "$readme_folder"
