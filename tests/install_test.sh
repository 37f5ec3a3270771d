#!/bin/sh
# make install into a scratch DESTDIR, then the installed pack as a user
# meets it: the menu's shell votes in the voter's own folder on the installed
# list (the ballot's bytes checked), every manual page renders without a
# warning, every menu entry validates and finds its program and icons.
#
#   install_test.sh BUILD SOURCE PREFIX BINDIR GAMESDIR LIBDIR PACKDIR MANDIR DATADIR UNITDIR WEBDIR WEBINSTALLDIR
#                   PAGES REGISTRY
# (the directories as CMake installs them: BINDIR the server's programs,
# GAMESDIR the pack's commands, LIBDIR its programs, PACKDIR its list; WEBDIR a
# browser build or empty, WEBINSTALLDIR where its page goes; PAGES a CMake
# list, NAME.SECTION;...; REGISTRY the build's programs.json, which names the
# programs, their commands and their menu entries)
set -eu
build=$1 source=$2 prefix=$3 bindir=$4 gamesdir=$5 libdir=$6 packdir=$7 mandir=$8 datadir=$9
shift 9
unitdir=$1 webdir=$2 webinstalldir=$3
pages=$(echo "$4" | tr ';' ' ')
registry=$5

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
commands=$(jq -r '.programs[].command' "$registry")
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

# Every program in the pack's folder; on the PATH only the commands, each
# carrying the pack's name, and the server's two.
for name in $programs; do
    [ -x "$root/$libdir/$name" ] || fail "$libdir/$name is not installed"
done
for name in $commands; do
    [ -x "$root/$gamesdir/$name" ] || fail "$gamesdir/$name is not installed"
done
[ "$(ls "$root/$gamesdir" | sort)" = "$(echo "$commands" | sort)" ] || fail "$gamesdir holds more than the commands"
[ "$(ls "$root/$bindir" | sort)" = "$(printf 'ballotbox\nstarfield-tally\n')" ] || fail "$bindir: $(ls "$root/$bindir")"
# Each command starts its program (the prizegiving is tally --show).
(cd "$scratch" && "$root/$gamesdir/starfield-prizegiving" --help >prize.txt 2>&1) || fail "starfield-prizegiving --help"
grep -q "tally" "$scratch/prize.txt" || fail "starfield-prizegiving --help says: $(cat "$scratch/prize.txt")"

# The installed list is the bundled one with the installed programs' paths,
# byte for byte otherwise (titles, CR LF), and each path is installed.
sed "s|^\.\./build/bin/|$prefix/$libdir/|" "$source/pack/nxv.dat" >"$scratch/expected_list"
cmp "$scratch/expected_list" "$root/$packdir/nxv.dat" || fail "the installed nxv.dat"
for path in $(tr -d '\r' <"$root/$packdir/nxv.dat" | sed -n 'n;p'); do
    [ -x "$dest$path" ] || fail "nxv.dat names $path, which is not installed"
done

grep -qx "ExecStart=$prefix/$bindir/ballotbox serve .*" "$unit_root/ballotbox@.service" ||
    fail "the unit does not start the installed ballotbox"
dropin=$unit_root/ballotbox@.service.d/starfield-pack-web.conf
if [ -n "$webdir" ]; then
    grep -qx "Environment=\"BALLOTBOX_WEB=--web $prefix/$webinstalldir\"" "$dropin" ||
        fail "the unit does not serve the installed page"
    # Every file the manifest lists, and nothing the box would not serve.
    for file in page-manifest.txt $(grep -v '^#' "$webdir/page-manifest.txt" | cut -f1); do
        cmp "$webdir/$file" "$root/$webinstalldir/$file" || fail "the page's $file"
    done
    (cd "$root/$webinstalldir" && find . -type f | sed 's|^\./||') | while read -r name; do
        grep -q "^${name%.[bg][rz]}	" "$webdir/page-manifest.txt" || [ "$name" = page-manifest.txt ] ||
            fail "the installed page holds $name, which its manifest does not list"
    done
else
    [ ! -e "$dropin" ] || fail "the unit would serve a page that is not installed"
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
        env "$@" "$root/$gamesdir/starfield-ballot" --headless --script "$scratch/vote.txt") \
        >"$scratch/vote.log" 2>&1 || {
        cat "$scratch/vote.log" >&2
        fail "starfield-ballot ($*) ended with an error"
    }
    if [ "$(cat "$expected_folder/ada.VOT" 2>/dev/null; echo x)" != "$expected_ballot" ]; then
        fail "the ballot in $expected_folder ($*)"
        od -c "$expected_folder/ada.VOT" >&2 || true
    fi
    cmp "$root/$packdir/nxv.dat" "$expected_folder/nxv.dat" || fail "the voter's list ($*)"
    [ -z "$(ls -A "$scratch/elsewhere")" ] || fail "the shell wrote into the folder it was started from ($*)"
}
vote "$scratch/data/starfield-pack" HOME="$scratch/home" XDG_DATA_HOME="$scratch/data"
vote "$scratch/home/.local/share/starfield-pack" -u XDG_DATA_HOME HOME="$scratch/home"
vote "$scratch/home/.local/share/starfield-pack" HOME="$scratch/home" XDG_DATA_HOME=relative
[ "$(ls -A "$root/$packdir")" = nxv.dat ] || fail "the installed pack folder holds more than its list"

# Asking any program for help writes nothing, in the folder or the home.
mkdir -p "$scratch/help/home" "$scratch/help/here"
for program in "$root/$bindir"/* "$root/$gamesdir"/* "$root/$libdir"/*; do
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
for name in $commands; do
    [ -f "$root/$mandir/man6/$name.6" ] || fail "no manual page for $name in section 6"
done
for name in ballotbox starfield-tally; do
    [ -f "$root/$mandir/man1/$name.1" ] || fail "no manual page for $name"
done

# Menu entries: each validates, starts an installed program, has its icons.
for name in $desktop_programs; do
    file=$root/$datadir/applications/starfield-pack-$name.desktop
    [ -f "$file" ] || { fail "no menu entry for $name"; continue; }
    desktop-file-validate "$file" >"$scratch/validate.txt" 2>&1 || fail "desktop-file-validate $name"
    [ -s "$scratch/validate.txt" ] && { fail "desktop-file-validate $name says:"; cat "$scratch/validate.txt" >&2; }
    for program in $(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$file"); do
        [ -x "$root/$gamesdir/$program" ] || fail "$name's menu entry starts $program, which is not installed"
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
