#!/bin/sh
# The Debian packages as Debian builds them and as an organiser meets them,
# as root: the source package that make package made is built again in a
# clean minimal bookworm chroot (only its build dependencies installed, as
# an unprivileged user); lintian (source and binaries) finds no warning; the
# unit's exposure, the menu entries and the AppStream metadata validate; the
# server's programs link no desktop library; no file and no command on the
# PATH is another Debian package's (the archive's Contents, through
# apt-file); then the three packages are installed with apt into another
# clean chroot, run headless, removed and purged, and nothing of theirs is
# left: files, the user and group, the state folder, enabled instances'
# links. A regular ballotbox user made by the admin first is told of and
# kept.
#
#   package_test.sh PKG_BUILD REGISTRY
# (PKG_BUILD: make package's folder, holding the .dsc and the chroots' cache;
# REGISTRY: a build's programs.json, which names the programs and how each ends)
# Without the archive it says so and ends with 77: nothing was checked.
set -eu
out=$(readlink -f "$1")
registry=$(readlink -f "$2")
mirror=${PACKAGE_TEST_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
jobs=${JOBS:-4}
cache=$out/cache
server_programs="usr/bin/ballotbox usr/bin/starfield-tally"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
step() {
    echo "package_test: $* ($(($(date +%s) - started)) s)"
}
started=$(date +%s)
[ "$(id -u)" = 0 ] || { echo "FAIL: the chroots need root" >&2; exit 1; }
for tool in lintian mmdebstrap apt-file jq systemd-analyze desktop-file-validate appstreamcli readelf dpkg-deb; do
    command -v $tool >/dev/null || { echo "FAIL: $tool is missing (make package installs it)" >&2; exit 1; }
done
set -- "$out"/starfield-pack_*.dsc
[ -f "$1" ] || { echo "FAIL: no source package in $out (make package makes it)" >&2; exit 1; }
dsc=$1

scratch=$(mktemp -d "$out/package_test.XXXXXX")
mounted=""
# Every chroot's mounts go, and the chroots with them, however the test ends.
cleanup() {
    for root in $mounted; do
        umount -R "$root/dev" "$root/proc" "$root/var/cache/apt/archives" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

# The archive first: without it nothing below can be checked.
if ! timeout 30 /usr/lib/apt/apt-helper download-file "$mirror/dists/$suite/Release" "$scratch/Release" \
    >/dev/null 2>&1; then
    echo "SKIP: the Debian archive ($mirror) cannot be reached: the packages were not built from source in a" >&2
    echo "SKIP: chroot, nor checked against the archive's Contents, installed, run or purged." >&2
    exit 77
fi

# The base: essential packages and apt, cached for a week as a tarball.
mkdir -p "$cache/archives/partial"
base=$cache/$suite-base.tar
if [ ! -s "$base" ] || [ -n "$(find "$base" -mtime +7)" ]; then
    step "making the $suite base from $mirror"
    timeout 600 mmdebstrap --quiet --mode=root --variant=apt --format=tar "$suite" "$base.new" "$mirror" >"$scratch/base.log" 2>&1 ||
        { cat "$scratch/base.log" >&2; echo "FAIL: mmdebstrap" >&2; exit 1; }
    mv "$base.new" "$base"
fi

# A clean chroot from the base, the downloaded packages kept between runs.
new_chroot() {
    root=$scratch/$1
    mkdir -p "$root"
    tar -x -C "$root" -f "$base"
    mounted="$mounted $root"
    mount --rbind /dev "$root/dev"
    mount --make-rslave "$root/dev"
    mount -t proc proc "$root/proc"
    mount --bind "$cache/archives" "$root/var/cache/apt/archives"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    echo 'APT::Install-Recommends "false";' >"$root/etc/apt/apt.conf.d/90norecommends"
    echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$root/etc/apt/apt.conf.d/90keep"
    in_chroot "$1" 300 apt-get -qq update
}
in_chroot() { # chroot, seconds, command...
    root=$scratch/$1
    seconds=$2
    shift 2
    timeout "$seconds" chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin:/usr/games HOME=/root LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

# The build, from the source package, as Debian's builders do.
step "building $(basename "$dsc") in a clean chroot"
new_chroot build
build=$scratch/build
mkdir -p "$build/build"
dcmd cp "$dsc" "$build/build/" 2>/dev/null || cp "$dsc" "$out"/starfield-pack_*.tar.* "$build/build/"
in_chroot build 1200 apt-get -qq -y install build-essential >"$scratch/deps.log" 2>&1 &&
    in_chroot build 1200 sh -c "cd /build && apt-get -qq -y build-dep ./$(basename "$dsc")" >>"$scratch/deps.log" 2>&1 ||
    { tail -30 "$scratch/deps.log" >&2; echo "FAIL: the build dependencies" >&2; exit 1; }
step "build dependencies installed: $(in_chroot build 60 dpkg-query -W | wc -l) packages"
echo 'builder:x:2000:2000:builder:/build:/bin/sh' >>"$build/etc/passwd"
echo 'builder:x:2000:' >>"$build/etc/group"
in_chroot build 60 sh -c "cd /build && dpkg-source -x $(basename "$dsc") src >/dev/null && chown -R builder:builder /build"
in_chroot build 3600 setpriv --reuid 2000 --regid 2000 --clear-groups \
    env HOME=/build DEB_BUILD_OPTIONS="nocheck parallel=$jobs" sh -c 'cd /build/src && dpkg-buildpackage -us -uc' \
    >"$scratch/build.log" 2>&1 || { tail -40 "$scratch/build.log" >&2; echo "FAIL: dpkg-buildpackage" >&2; exit 1; }
mkdir -p "$scratch/built"
cp "$build"/build/*.deb "$build"/build/*.changes "$build"/build/*.dsc "$build"/build/*.tar.* "$build"/build/*.buildinfo \
    "$scratch/built/"
debs=$(cd "$scratch/built" && ls starfield-pack_*.deb ballotbox_*.deb starfield-pack-web_*.deb)
step "built: $(echo $debs)"
cp "$scratch"/built/*.deb "$out/" 2>/dev/null || true

# lintian on the source and every binary package, warnings fail.
lintian --fail-on warning --tag-display-limit 0 "$scratch"/built/*.changes >"$scratch/lintian.txt" 2>&1 ||
    fail "lintian reports warnings or errors"
grep -v 'running with root privileges' "$scratch/lintian.txt" || true
step "lintian done"

# What is in the packages, checked where it lies.
for deb in $debs; do
    dpkg-deb -x "$scratch/built/$deb" "$scratch/files"
    dpkg-deb -c "$scratch/built/$deb" | awk '{ print $6 }' | sed 's|^\./|/|' | grep -v '/$' >>"$scratch/paths.txt"
done
f=$scratch/files
# Exposure 2.0 or below on systemd's own scale (0 to 100 here).
systemd-analyze security --offline=yes --threshold=20 "$f/lib/systemd/system/ballotbox@.service" \
    >"$scratch/exposure.txt" 2>&1 || { fail "the unit's exposure is above 2.0"; tail -3 "$scratch/exposure.txt" >&2; }
grep 'Overall exposure' "$scratch/exposure.txt" || true
for entry in "$f"/usr/share/applications/*.desktop; do
    desktop-file-validate "$entry" >"$scratch/validate.txt" 2>&1 && [ ! -s "$scratch/validate.txt" ] ||
        { fail "desktop-file-validate ${entry##*/}"; cat "$scratch/validate.txt" >&2; }
done
set -- "$f"/usr/share/metainfo/*.xml
[ -f "$1" ] || fail "no AppStream metadata"
appstreamcli validate --no-net --pedantic "$@" >"$scratch/appstream.txt" 2>&1 ||
    { fail "appstreamcli validate"; cat "$scratch/appstream.txt" >&2; }
# The server links what a server needs, and nothing of a desktop's.
for program in $server_programs; do
    readelf -d "$f/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >"$scratch/needed.txt"
    echo "${program##*/} needs: $(echo $(cat "$scratch/needed.txt"))"
    grep -E '^lib(SDL|X|x|gif|av|sw|GL|wayland|pulse|asound)' "$scratch/needed.txt" &&
        fail "${program##*/} links a desktop library"
done
dpkg-deb -f "$scratch/built/$(echo "$debs" | grep '^ballotbox_')" Depends | grep -Ei 'sdl|libx11|gif|libav' &&
    fail "ballotbox depends on a desktop library"

# No file and no command on the PATH of another package of the release.
step "checking against the archive's Contents"
if ! timeout 600 apt-file update >"$scratch/apt-file.log" 2>&1; then
    cat "$scratch/apt-file.log" >&2
    fail "apt-file update: the archive's Contents cannot be fetched"
elif [ "$(apt-file search -x '^/usr/bin/twinkle$' 2>/dev/null)" != "twinkle: /usr/bin/twinkle" ]; then
    fail "the Contents apt-file holds are not $suite's (no twinkle in /usr/bin): add its deb line to apt's sources"
else
    sed 's/[].[^$*+?(){}|\\]/\\&/g; s/.*/^&$/' "$scratch/paths.txt" >"$scratch/patterns.txt"
    grep -E '^/(usr/)?(s?bin|games)/' "$scratch/paths.txt" | sed 's|.*/||; s/[].[^$*+?(){}|\\]/\\&/g' |
        sed 's|.*|^/(usr/)?(s?bin\|games)/&$|' >>"$scratch/patterns.txt"
    apt-file search -x -f "$scratch/patterns.txt" >"$scratch/clashes.txt" 2>&1 || true
    grep -Ev '^(starfield-pack|starfield-pack-web|ballotbox): ' "$scratch/clashes.txt" >"$scratch/theirs.txt" || true
    [ -s "$scratch/theirs.txt" ] && { fail "files or commands another package has:"; cat "$scratch/theirs.txt" >&2; }
    echo "$(wc -l <"$scratch/paths.txt") files and $(grep -Ec '^/(usr/)?(s?bin|games)/' "$scratch/paths.txt") commands clash with no package of $suite"
fi

# Installed with apt into a clean chroot, from the files as a user has them.
step "installing into a clean chroot"
new_chroot run
run=$scratch/run
mkdir -p "$run/debs"
for deb in $debs; do cp "$scratch/built/$deb" "$run/debs/"; done
cp "$registry" "$run/debs/programs.json"
install_debs() {
    in_chroot run 900 sh -c 'cd /debs && apt-get -y install ./starfield-pack_*.deb ./ballotbox_*.deb ./starfield-pack-web_*.deb'
}
ours="starfield-pack ballotbox starfield-pack-web"
install_debs >"$scratch/install.log" 2>&1 || { tail -30 "$scratch/install.log" >&2; echo "FAIL: apt-get install" >&2; exit 1; }
for p in $ours; do
    in_chroot run 60 dpkg -L $p >>"$scratch/installed.txt"
done
step "installed: $(in_chroot run 60 dpkg-query -W | wc -l) packages in the chroot"

# The programs as a voter and an organiser run them, headless, from a script
# that runs in the chroot (it reads the build's registry with sed, as jq is
# not there: the names come from a file jq wrote here).
jq -r '.programs[] | select(.runs_alone) | "\(.command) \(.test.status)"' "$registry" >"$run/debs/alone.txt"
cat >"$run/debs/run.sh" <<'END'
set -u
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
png() { [ "$(od -An -tx1 -N4 "$1" 2>/dev/null | tr -d ' ')" = 89504e47 ]; }
mkdir -p /tmp/t && cd /tmp/t
# Every program that runs from its script alone shows its picture, from its command.
while read -r command want; do
    printf 'wait 2000\nshot %s.png\nclose\n' "$command" >script.txt
    status=0
    /usr/games/$command --headless --script script.txt >/dev/null 2>err.txt || status=$?
    [ $status = $want ] || { fail "$command ended with $status"; cat err.txt >&2; }
    png "$command.png" || fail "$command showed no picture"
done </debs/alone.txt
# The video libraries came with the package: a short master is written whole.
printf 'wait 300\nclose\n' >short.txt
starfield-stagger --headless --script short.txt --capture short.mkv >/dev/null 2>&1 || fail "starfield-stagger could not capture"
[ "$(od -An -tx1 -N4 short.mkv 2>/dev/null | tr -d ' ')" = 1a45dfa3 ] || fail "the capture is no Matroska file"
# The menu's shell, as a voter: it runs the first entry (the installed
# stagger, from the installed list), rates it 4 and leaves.
mkdir -p /tmp/home
printf '%s\n' 'type ada' 'key enter' 'key tab' 'key alt+r' 'wait 1000' 'key space' 'wait 500' 'key space' \
    'key ctrl+right' 'key ctrl+right' 'key ctrl+right' 'key ctrl+right' 'key ctrl+right' 'key esc' >vote.txt
(cd / && HOME=/tmp/home starfield-ballot --headless --script /tmp/t/vote.txt) >vote.log 2>&1 || fail "starfield-ballot ended with an error"
grep -q '^drunk starfield!' vote.log || { fail "the shell did not run the installed stagger"; cat vote.log >&2; }
folder=/tmp/home/.local/share/starfield-pack
[ -s "$folder/ada.VOT" ] || fail "no ballot in $folder"
starfield-tally --list "$folder/nxv.dat" "$folder" >tally.txt || fail "starfield-tally ended with an error"
grep -q '^   1\.       4      1     4\.00  Drunk starfield$' tally.txt || { fail "starfield-tally's count"; cat tally.txt >&2; }
printf 'wait 100\nkey space\nwait 100\nshot prize.png\nkey esc\n' >prize.txt
starfield-prizegiving --headless --script prize.txt --list "$folder/nxv.dat" "$folder" >/dev/null 2>&1 || fail "starfield-prizegiving"
png prize.png || fail "starfield-prizegiving showed nothing"
# The box: keys in a store of its own, then the prizegiving on its ballots.
ballotbox keys --count 2 --store box.sqlite --sheet keys.html >keys.txt || fail "ballotbox keys"
[ "$(grep -c '^[A-Z0-9]\{4\}-[A-Z0-9]\{4\}$' keys.txt)" = 2 ] || fail "ballotbox made no keys"
printf 'wait 100\nkey esc\n' >show.txt
ballotbox show --store box.sqlite --list "$folder/nxv.dat" --headless --script show.txt >show.log 2>&1 ||
    { fail "ballotbox show"; cat show.log >&2; }
# The unit is there and enabled nowhere, the page's drop-in beside it; the box's user and its home exist.
grep -q '^ExecStart=/usr/bin/ballotbox serve' /lib/systemd/system/ballotbox@.service || fail "the ballot box's unit"
grep -q 'BALLOTBOX_WEB=--web /usr/share/starfield-pack-web' /lib/systemd/system/ballotbox@.service.d/starfield-pack-web.conf ||
    fail "the page's drop-in"
[ -f /usr/share/starfield-pack-web/page-manifest.txt ] || fail "the page"
[ -z "$(find /etc/systemd -name 'ballotbox*')" ] || fail "the ballot box's unit is enabled"
getent passwd ballotbox >/dev/null || fail "no ballotbox user"
[ "$(stat -c %U /var/lib/ballotbox 2>/dev/null)" = ballotbox ] || fail "/var/lib/ballotbox is not the box's"
# The box serves the installed page.
timeout 3 ballotbox serve --store box.sqlite --list "$folder/nxv.dat" --web /usr/share/starfield-pack-web \
    --listen 127.0.0.1:0 >serve.log 2>&1
grep -q 'serving the page of /usr/share/starfield-pack-web' serve.log && grep -q '^listening on' serve.log ||
    { fail "ballotbox serve did not serve the page"; cat serve.log >&2; }
cd / && rm -rf /tmp/t /tmp/home
exit $failures
END
in_chroot run 600 sh /debs/run.sh || fail "the installed programs (above)"
step "the installed programs ran"

# An instance enabled as the manual page says; a plain remove keeps the
# state, purge takes all.
mkdir -p "$run/etc/systemd/system/multi-user.target.wants"
ln -sf /lib/systemd/system/ballotbox@.service "$run/etc/systemd/system/multi-user.target.wants/ballotbox@8081.service"
in_chroot run 300 apt-get -qq -y remove $ours >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log" >&2; fail "apt-get remove"; }
[ -d "$run/var/lib/ballotbox" ] || fail "a plain remove took the box's state"
in_chroot run 300 apt-get -qq -y purge $ours >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log" >&2; fail "apt-get purge"; }
for p in $ours; do
    in_chroot run 60 dpkg-query -W -f '${db:Status-Abbrev}' $p 2>/dev/null | grep -q '^.[^n]' && fail "$p is still there"
done
# Of the packages' paths only folders others share may stay.
while read -r path; do
    [ -e "$run$path" ] || [ -L "$run$path" ] || continue
    if [ -d "$run$path" ]; then
        case $path in */starfield-pack* | */ballotbox*) fail "$path is left" ;; esac
    else
        fail "$path is left"
    fi
done <"$scratch/installed.txt"
in_chroot run 60 getent passwd ballotbox >/dev/null && fail "the ballotbox user is left"
in_chroot run 60 getent group ballotbox >/dev/null && fail "the ballotbox group is left"
[ -e "$run/var/lib/ballotbox" ] && fail "/var/lib/ballotbox is left"
[ -z "$(find "$run/etc/systemd" -name 'ballotbox*' 2>/dev/null)" ] || fail "an enabled instance's link is left"
step "removed and purged"

# A regular user of the box's name, the admin's own, is there first: the
# install says so and leaves it, and the purge succeeds and leaves it too.
in_chroot run 60 useradd --uid 1500 --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin ballotbox
install_debs >"$scratch/regular.txt" 2>&1 || { cat "$scratch/regular.txt" >&2; fail "apt-get install beside a regular ballotbox user"; }
grep -q "a regular user 'ballotbox' (uid 1500) is there already" "$scratch/regular.txt" ||
    fail "the install did not say it kept the regular user"
in_chroot run 60 dpkg-query -W -f '${Status}' ballotbox | grep -q 'install ok installed' || fail "ballotbox is not fully installed"
in_chroot run 300 apt-get -qq -y purge $ours >"$scratch/regular.txt" 2>&1 ||
    { cat "$scratch/regular.txt" >&2; fail "apt-get purge beside a regular ballotbox user"; }
[ "$(in_chroot run 60 getent passwd ballotbox | cut -d: -f3)" = 1500 ] || fail "the regular ballotbox user was changed"
[ -e "$run/var/lib/ballotbox" ] && fail "/var/lib/ballotbox is left beside the regular user"
in_chroot run 60 userdel ballotbox

# Last, their dependencies go too, and no path anywhere names them.
in_chroot run 300 apt-get -qq -y autoremove --purge >/dev/null 2>&1 || fail "apt-get autoremove"
left=$(cd "$run" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./debs -o -path ./var/cache/apt/archives \) -prune -o \
    \( -iname '*starfield*' -o -iname '*ballotbox*' \) -print)
[ -z "$left" ] || fail "left in the chroot: $left"
step "purged beside a regular user; nothing left"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "package_test: built from source, linted, installed, run, removed and purged in $(($(date +%s) - started)) s"
