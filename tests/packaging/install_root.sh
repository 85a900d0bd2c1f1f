#!/bin/sh
# Installs the build in <build dir> into a fresh scratch root <root> as the
# package would (prefix /usr, DESTDIR), for the tests of the installed files.
set -eu
build=$1
root=$2
rm -rf "$root"
mkdir -p "$root"
DESTDIR=$root cmake --install "$build" --prefix /usr
