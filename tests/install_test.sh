#!/bin/sh
# make install into a scratch DESTDIR, then the installed pack as a user
# meets it: the menu's shell votes in the voter's own folder on the installed
# list (the ballot's bytes checked), every manual page renders without a
# warning, every menu entry validates and finds its program and icons.
#
#   install_test.sh BUILD SOURCE PREFIX BINDIR PACKDIR MANDIR DATADIR UNITDIR WEBDIR PAGES REGISTRY
# (the directories as CMake installs them; PAGES a CMake list, NAME.SECTION;...;
# REGISTRY the build's programs.json, which names the programs and their menu
# entries)
set -eu
build=$1 source=$2 prefix=$3 bindir=$4 packdir=$5 mandir=$6 datadir=$7 unitdir=$8 webdir=$9
shift 9
pages=$(echo "$1" | tr ';' ' ')
registry=$2

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
need() {
    command -v "$1" >/dev/null || { echo "FAIL: $1 is missing (make deps installs it)" >&2; exit 1; }
}
need man
need desktop-file-validate
need cmp
need jq
programs=$(jq -r '.programs[].name' "$registry") || { echo "FAIL: no registry at $registry" >&2; exit 1; }
desktop_programs=$(jq -r '.programs[] | select(.desktop_file != null) | .name' "$registry")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/install_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
dest=$scratch/dest
root=$dest$prefix
case $unitdir in /*) unit_root=$dest$unitdir ;; *) unit_root=$root/$unitdir ;; esac

DESTDIR=$dest cmake --install "$build" >"$scratch/install.log" 2>&1 || {
    cat "$scratch/install.log" >&2
    echo "FAIL: cmake --install" >&2
    exit 1
}

# Every program, and nothing of the build folder's.
for name in $programs ballotbox starfield-ballot; do
    [ -x "$root/$bindir/$name" ] || fail "$bindir/$name is not installed"
done

# The installed list is the bundled one with the installed programs' paths,
# byte for byte otherwise (titles, CR LF), and each path is installed.
sed "s|^\.\./build/bin/|$prefix/$bindir/|" "$source/pack/nxv.dat" >"$scratch/expected_list"
cmp "$scratch/expected_list" "$root/$packdir/pack/nxv.dat" || fail "the installed nxv.dat"
for path in $(tr -d '\r' <"$root/$packdir/pack/nxv.dat" | sed -n 'n;p'); do
    [ -x "$dest$path" ] || fail "nxv.dat names $path, which is not installed"
done

grep -qx "ExecStart=$prefix/$bindir/ballotbox serve .*" "$unit_root/ballotbox@.service" ||
    fail "the unit does not start the installed ballotbox"
grep -q -- "--web $prefix/$packdir/web " "$unit_root/ballotbox@.service" || fail "the unit does not serve the installed page"
if [ -n "$webdir" ]; then
    # Every file the manifest lists, and nothing the box would not serve.
    for file in page-manifest.txt $(grep -v '^#' "$webdir/page-manifest.txt" | cut -f1); do
        cmp "$webdir/$file" "$root/$packdir/web/$file" || fail "the page's $file"
    done
    (cd "$root/$packdir/web" && find . -type f | sed 's|^\./||') | while read -r name; do
        grep -q "^${name%.[bg][rz]}	" "$webdir/page-manifest.txt" || [ "$name" = page-manifest.txt ] ||
            fail "the installed page holds $name, which its manifest does not list"
    done
fi

# The menu's shell: a voter rates two entries and comments the first.
printf '%s\n' 'type ada' 'key enter' 'key tab' 'type great' 'key ctrl+right' 'key ctrl+right' 'key ctrl+right' \
    'key pgdn' 'key ctrl+right' 'key esc' >"$scratch/vote.txt"
expected_ballot=$(printf 'Handle: ada\r\n2\r\ngreat\r\n\033\r\n0\r\n\033\r\n-\r\n\033\r\n-\r\n\033\r\n-\r\n\033\r\n-\r\n\033\r\nx')
vote() { # folder the ballot must land in, then the environment to run with
    expected_folder=$1
    shift
    mkdir -p "$scratch/elsewhere"
    (cd "$scratch/elsewhere" &&
        env "$@" "$root/$bindir/starfield-ballot" --headless --script "$scratch/vote.txt") \
        >"$scratch/vote.log" 2>&1 || {
        cat "$scratch/vote.log" >&2
        fail "starfield-ballot ($*) ended with an error"
    }
    if [ "$(cat "$expected_folder/ada.VOT" 2>/dev/null; echo x)" != "$expected_ballot" ]; then
        fail "the ballot in $expected_folder ($*)"
        od -c "$expected_folder/ada.VOT" >&2 || true
    fi
    cmp "$root/$packdir/pack/nxv.dat" "$expected_folder/nxv.dat" || fail "the voter's list ($*)"
    [ -z "$(ls -A "$scratch/elsewhere")" ] || fail "the shell wrote into the folder it was started from ($*)"
}
vote "$scratch/data/starfield-pack" HOME="$scratch/home" XDG_DATA_HOME="$scratch/data"
vote "$scratch/home/.local/share/starfield-pack" -u XDG_DATA_HOME HOME="$scratch/home"
vote "$scratch/home/.local/share/starfield-pack" HOME="$scratch/home" XDG_DATA_HOME=relative
[ "$(ls -A "$root/$packdir/pack")" = nxv.dat ] || fail "the installed pack folder holds more than its list"

# Asking any program for help writes nothing, in the folder or the home.
mkdir -p "$scratch/help/home" "$scratch/help/here"
for program in "$root/$bindir"/*; do
    (cd "$scratch/help/here" && env HOME="$scratch/help/home" XDG_DATA_HOME="$scratch/help/data" \
        "$program" --help >"$scratch/help.txt" 2>&1) || fail "${program##*/} --help ended with an error"
    [ -s "$scratch/help.txt" ] || fail "${program##*/} --help says nothing"
    left=$(cd "$scratch/help" && find . -mindepth 2)
    [ -z "$left" ] || { fail "${program##*/} --help wrote $left"; rm -rf "$scratch/help"/*/* "$scratch/help/data"; }
done

# Manual pages: each renders, at 80 columns, without a warning.
for page in $pages; do
    section=${page##*.}
    file=$root/$mandir/man$section/$page
    [ -f "$file" ] || { fail "$mandir/man$section/$page is not installed"; continue; }
    MANWIDTH=80 man -l --warnings "$file" >"$scratch/page.txt" 2>"$scratch/page.err" || fail "man -l $page"
    [ -s "$scratch/page.err" ] && { fail "man -l $page warns:"; cat "$scratch/page.err" >&2; }
    grep -q "^NAME" "$scratch/page.txt" || fail "$page renders no NAME section"
    grep -q '%platform-options%' "$scratch/page.txt" && fail "$page kept its placeholder"
done
for name in $programs starfield-ballot ballotbox; do
    ls "$root/$mandir"/man?/"$name".[16] >/dev/null 2>&1 || fail "no manual page for $name"
done

# Menu entries: each validates, starts an installed program, has its icons.
for name in $desktop_programs; do
    file=$root/$datadir/applications/starfield-pack-$name.desktop
    [ -f "$file" ] || { fail "no menu entry for $name"; continue; }
    desktop-file-validate "$file" >"$scratch/validate.txt" 2>&1 || fail "desktop-file-validate $name"
    [ -s "$scratch/validate.txt" ] && { fail "desktop-file-validate $name says:"; cat "$scratch/validate.txt" >&2; }
    for program in $(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$file"); do
        [ -x "$root/$bindir/$program" ] || fail "$name's menu entry starts $program, which is not installed"
    done
    icon=$(sed -n 's/^Icon=//p' "$file")
    for size in 64 128; do
        png=$root/$datadir/icons/hicolor/${size}x$size/apps/$icon.png
        # The PNG signature, then IHDR's width and height, big-endian.
        header=$(od -An -tx1 -N24 "$png" 2>/dev/null | tr -d ' \n')
        want=$(printf '89504e470d0a1a0a0000000d49484452%08x%08x' "$size" "$size")
        [ "$header" = "$want" ] || fail "$icon.png at ${size}x$size"
    done
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "installed and checked in $dest"
