#!/bin/bash
# delay_import_library.sh NM DLLTOOL IMPORT_LIBRARY DLL OUTPUT [--kill-at]
#
# Makes a delay-import library for DLL with every function that the MinGW
# import library IMPORT_LIBRARY names: a program linked with it loads the
# DLL at its first call into it (with LoadLibrary, so under the search
# rules in force then), not when the program starts. --kill-at for i686,
# where the symbols keep their stdcall @N and the DLL's names have none.
set -euo pipefail
nm=$1 dlltool=$2 implib=$3 dll=$4 output=$5 killat=${6:-}
def=$output.def
{
  echo "LIBRARY $dll"
  echo "EXPORTS"
  # __imp__Name@8 (i686, stdcall-decorated) or __imp_Name (x86-64).
  "$nm" -g "$implib" | sed -n 's/^[0-9a-f]* I __imp__\{0,1\}//p' | sort -u
} >"$def.new"
"$dlltool" $killat -d "$def.new" -D "$dll" -y "$output"
mv "$def.new" "$def"
