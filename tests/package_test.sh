#!/bin/sh
# The Debian package as an organiser meets it, as root on a machine that has
# no starfield-pack installed: lintian finds no error, dpkg -i installs it,
# the installed programs run headless (the menu's shell votes in the voter's
# folder and starts an installed entry, tally counts the ballot, ballotbox
# makes keys), the ballot box's unit is installed but not enabled, its user
# exists; dpkg --purge then leaves nothing of the package behind.
#
#   package_test.sh starfield-pack_VERSION_ARCH.deb REGISTRY
# (REGISTRY: a build's programs.json, which names the programs and how each ends)
set -eu
deb=$1
registry=$2
package=starfield-pack

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
[ "$(id -u)" = 0 ] || { echo "FAIL: dpkg -i needs root" >&2; exit 1; }
[ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }
for tool in lintian dpkg man jq; do
    command -v $tool >/dev/null || { echo "FAIL: $tool is missing (make deps installs it)" >&2; exit 1; }
done
if dpkg-query -W -f '${Status}' $package 2>/dev/null | grep -q installed; then
    echo "FAIL: $package is installed already; purge it first" >&2
    exit 1
fi
getent passwd ballotbox >/dev/null && { echo "FAIL: a ballotbox user exists already" >&2; exit 1; }
[ -e /var/lib/ballotbox ] && { echo "FAIL: /var/lib/ballotbox exists already" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/package_test.XXXXXX")
installed=no
made_user=no
# A failed check still leaves the machine as it was found.
trap '[ $installed = no ] || dpkg --purge $package >/dev/null 2>&1 || true; [ $made_user = no ] || userdel ballotbox 2>/dev/null || true; rm -rf "$scratch"' EXIT

# lintian's errors fail; its warnings are shown.
lintian --fail-on error --tag-display-limit 0 "$deb" >"$scratch/lintian.txt" 2>&1 || fail "lintian reports errors"
cat "$scratch/lintian.txt"

installed=yes
dpkg -i "$deb" || { echo "FAIL: dpkg -i" >&2; exit 1; }
dpkg -L $package >"$scratch/files"

# Every program that runs from its script alone runs headless and shows its
# picture, ending as its row says (smear with 2, as it always has).
jq -r '.programs[] | select(.runs_alone) | "\(.name) \(.test.status)"' "$registry" >"$scratch/alone.txt" ||
    fail "no registry at $registry"
while read -r name want; do
    printf 'wait 2000\nshot %s/%s.png\nclose\n' "$scratch" "$name" >"$scratch/script.txt"
    status=0
    (cd "$scratch" && /usr/bin/$name --headless --script script.txt >/dev/null 2>"$scratch/err.txt") || status=$?
    [ $status = $want ] || { fail "$name ended with $status"; cat "$scratch/err.txt" >&2; }
    [ "$(od -An -tx1 -N4 "$scratch/$name.png" 2>/dev/null | tr -d ' ')" = 89504e47 ] || fail "$name showed no picture"
done <"$scratch/alone.txt"
[ -s "$scratch/alone.txt" ] || fail "the registry names no program that runs alone"

# The video libraries came with the package: a short master is written whole.
printf 'wait 300\nclose\n' >"$scratch/short.txt"
(cd "$scratch" && /usr/bin/stagger --headless --script short.txt --capture short.mkv >/dev/null 2>&1) ||
    fail "stagger could not capture"
[ "$(od -An -tx1 -N4 "$scratch/short.mkv" 2>/dev/null | tr -d ' ')" = 1a45dfa3 ] || fail "the capture is no Matroska file"

# The menu's shell, as a voter: it runs the first entry (the installed
# stagger, from the installed list), rates it 4 and leaves.
home=$scratch/home
mkdir -p "$home"
printf '%s\n' 'type ada' 'key enter' 'key tab' 'key alt+r' 'wait 1000' 'key space' 'wait 500' 'key space' \
    'key ctrl+right' 'key ctrl+right' 'key ctrl+right' 'key ctrl+right' 'key ctrl+right' 'key esc' >"$scratch/vote.txt"
(cd / && env -u XDG_DATA_HOME HOME="$home" starfield-ballot --headless --script "$scratch/vote.txt") \
    >"$scratch/vote.log" 2>&1 || fail "starfield-ballot ended with an error"
grep -q '^drunk starfield!' "$scratch/vote.log" || { fail "the shell did not run the installed stagger"; cat "$scratch/vote.log" >&2; }
folder=$home/.local/share/$package
expected=$(printf 'Handle: ada\r\n4\r\n\033\r\n-\r\n\033\r\n-\r\n\033\r\n-\r\n\033\r\n-\r\n\033\r\n-\r\n\033\r\nx')
[ "$(cat "$folder/ada.VOT" 2>/dev/null; echo x)" = "$expected" ] || fail "the ballot in $folder"
tally --list "$folder/nxv.dat" "$folder" >"$scratch/tally.txt" || fail "tally ended with an error"
grep -q '^   1\.       4      1     4\.00  Drunk starfield$' "$scratch/tally.txt" || { fail "tally's count"; cat "$scratch/tally.txt" >&2; }

# The ballot box's own program, with the runtime libraries the package depends on.
(cd "$scratch" && ballotbox keys --count 2 --store box.sqlite --sheet keys.html >keys.txt) || fail "ballotbox keys"
[ "$(grep -c '^[A-Z0-9]\{4\}-[A-Z0-9]\{4\}$' "$scratch/keys.txt")" = 2 ] || fail "ballotbox made no keys"

for page in $(jq -r '.programs[].name' "$registry") starfield-ballot ballotbox; do
    MANWIDTH=80 man "$page" >/dev/null 2>&1 || fail "man $page"
done

# The unit is there and enabled nowhere; the box's user and its home exist.
grep -q '^ExecStart=/usr/bin/ballotbox serve' /lib/systemd/system/ballotbox@.service || fail "the ballot box's unit"
[ -z "$(find /etc/systemd -name 'ballotbox*')" ] || fail "the ballot box's unit is enabled"
# Exposure 2.0 or below on systemd's own scale (0 to 100 here): the box
# needs no privilege, device or kernel interface.
systemd-analyze security --offline=yes --threshold=20 /lib/systemd/system/ballotbox@.service >"$scratch/exposure.txt" 2>&1 ||
    { fail "the unit's exposure is above 2.0"; tail -3 "$scratch/exposure.txt" >&2; }
getent passwd ballotbox >/dev/null || fail "no ballotbox user"
[ "$(stat -c %U /var/lib/ballotbox 2>/dev/null)" = ballotbox ] || fail "/var/lib/ballotbox is not the box's"

# An instance enabled as the manual page says, running or not.
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -sf /lib/systemd/system/ballotbox@.service /etc/systemd/system/multi-user.target.wants/ballotbox@8081.service

dpkg --purge $package || fail "dpkg --purge"
installed=no
dpkg-query -W -f '${Status}' $package 2>/dev/null | grep -q installed && fail "$package is still installed"
# Of the package's paths only folders others share may stay (/usr/bin, and
# /lib, a link to usr/lib on a merged /usr).
while read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ]; then
        case $path in
        */$package | */$package/* | */doc/$package*) fail "$path is left" ;;
        esac
    else
        fail "$path is left"
    fi
done <"$scratch/files"
getent passwd ballotbox >/dev/null && fail "the ballotbox user is left"
getent group ballotbox >/dev/null && fail "the ballotbox group is left"
[ -e /var/lib/ballotbox ] && fail "/var/lib/ballotbox is left"
[ -z "$(find /etc/systemd -name 'ballotbox*' 2>/dev/null)" ] || fail "an enabled instance's link is left"

# A regular user of the box's name, the admin's own, is there first: the
# install says so and leaves it, and the purge succeeds and leaves it too.
made_user=yes
useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin ballotbox
uid=$(getent passwd ballotbox | cut -d: -f3)
installed=yes
dpkg -i "$deb" >"$scratch/regular.txt" 2>&1 || { fail "dpkg -i beside a regular ballotbox user"; cat "$scratch/regular.txt" >&2; }
grep -q "a regular user 'ballotbox' (uid $uid) is there already" "$scratch/regular.txt" || fail "the install did not say it kept the regular user"
dpkg-query -W -f '${Status}' $package 2>/dev/null | grep -q 'install ok installed' || fail "$package is not fully installed"
dpkg --purge $package >"$scratch/regular.txt" 2>&1 || { fail "dpkg --purge beside a regular ballotbox user"; cat "$scratch/regular.txt" >&2; }
installed=no
[ "$(getent passwd ballotbox | cut -d: -f3)" = "$uid" ] || fail "the regular ballotbox user was changed"
[ -e /var/lib/ballotbox ] && fail "/var/lib/ballotbox is left beside the regular user"
userdel ballotbox
made_user=no

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "$deb: lint, install, run and purge checked"
