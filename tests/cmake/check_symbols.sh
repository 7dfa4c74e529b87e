#!/bin/sh
# check_symbols.sh NM LIB...: fails when a symbol is defined, not weak, in more than one module
# library, or twice in one: the link would then take whichever archive came first.
nm=$1
shift
for lib in "$@"; do
  "$nm" -g --defined-only "$lib" | awk -v lib="$(basename "$lib")" '$2 ~ /^[TDBR]$/ { print $3, lib }'
done | sort | awk '
  $1 == prev { print "defined twice: " $1 " (" prevLib ", " $2 ")"; bad = 1 }
  { prev = $1; prevLib = $2 }
  END { if (!bad) print "every symbol is defined once"; exit bad }'
