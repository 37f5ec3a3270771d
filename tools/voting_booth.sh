#!/bin/sh
# One login's voting booth: the shell in this terminal, in a folder of the
# login's own, so that each login's ballot is kept apart from the others'.
# Meant as sshd's ForceCommand; BOOTHS and PACK may be set for a trial run.
set -eu
booths=${BOOTHS:-/var/lib/starfield/booths}
pack=${PACK:-/usr/share/starfield/pack}
# A folder a login: the time and the process make it unique, and only its
# owner can see into it.
folder="$booths/$(date -u +%Y%m%dT%H%M%SZ)-$$"
umask 077
mkdir -p "$folder"
cp "$pack/nxv.dat" "$folder/"
cd "$folder"
exec ballot --tty
