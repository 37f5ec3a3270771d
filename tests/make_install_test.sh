#!/bin/sh
# make install as a user runs it from the tree, into a scratch DESTDIR: every
# installed program is stripped and hardened as Debian's packages are (PIE,
# full RELRO with BIND_NOW, the stack protector, FORTIFY in the network-facing
# box), and make uninstall then leaves no file and none of the pack's folders.
#
#   make_install_test.sh    (from the tree's top, as make install-check runs it)
set -eu
make=${MAKE:-make}
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
command -v readelf >/dev/null || { echo "FAIL: readelf is missing (binutils)" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/make_install_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
dest=$scratch/dest

$make --no-print-directory install DESTDIR="$dest" INSTALL_WEB=no >"$scratch/install.log" 2>&1 ||
    { tail -20 "$scratch/install.log" >&2; echo "FAIL: make install" >&2; exit 1; }
programs=0
for f in "$dest"/usr/local/bin/* "$dest"/usr/local/lib/games/starfield-pack/*; do
    [ -L "$f" ] && continue
    [ "$(od -An -c -N4 "$f" | tr -d ' ')" = 177ELF ] || continue
    programs=$((programs + 1))
    name=${f##*/}
    readelf -S -W "$f" | grep -q '\.symtab\|\.debug_' && fail "$name is not stripped"
    readelf -h "$f" | grep -q 'Type: *DYN' || fail "$name is not position-independent"
    readelf -l -W "$f" | grep -q GNU_RELRO || fail "$name has no RELRO"
    readelf -d -W "$f" | grep -q 'BIND_NOW\|Flags:.*NOW' || fail "$name does not bind now"
    readelf --dyn-syms -W "$f" | grep -q __stack_chk_fail || fail "$name has no stack protector"
done
[ $programs -ge 9 ] || fail "only $programs programs installed"
readelf --dyn-syms -W "$dest/usr/local/bin/ballotbox" | grep -q '__[a-z0-9_]*_chk@' || fail "ballotbox is built without FORTIFY"

$make --no-print-directory uninstall DESTDIR="$dest" >"$scratch/uninstall.log" 2>&1 ||
    { cat "$scratch/uninstall.log" >&2; fail "make uninstall"; }
left=$(find "$dest" ! -type d)
[ -z "$left" ] || fail "make uninstall left: $left"
left=$(find "$dest" -name '*starfield*')
[ -z "$left" ] || fail "make uninstall left the folders: $left"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "make install: $programs programs stripped and hardened; make uninstall left nothing"
