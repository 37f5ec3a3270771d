#!/bin/sh
# The gallery: the first 20 s of each program captured headless, and a
# page that plays the web copy (H.264 at 60 frames a second, which every
# browser plays smoothly) and offers the exact copy (70 a second, every
# refresh) and the lossless master (.mkv, which browsers do not play) as
# downloads.
# usage: tools/gallery.sh BIN_DIR SOURCE_DIR OUT_DIR PROGRAM...
set -eu
bin=$(cd "$1" && pwd); source=$(cd "$2" && pwd); mkdir -p "$3"; out=$(cd "$3" && pwd); shift 3
work="$out/work"
rm -rf "$work"; mkdir -p "$work"
cp "$source/pack/nxv.dat" "$work/"
cd "$work"
# Each script ends its program after 20 s; the shell votes, starts its
# first entry and hands in a ballot, which the prizegiving then counts.
scripts() {
	case $1 in
	ballot) printf 'type gallery\nkey enter\nkey tab\ntype 9\nkey alt+r\nwait 9000\nkey space\nwait 1500\nkey space\nwait 7000\nkey esc\n' ;;
	tally) i=0; while [ $i -lt 7 ]; do printf 'wait 2800\nkey space\n'; i=$((i + 1)); done; printf 'close\n' ;;
	*) printf 'wait 20000\nclose\n' ;;
	esac
}
page="$out/index.html"
{
	echo '<!DOCTYPE html><html lang="en"><meta charset="utf-8"><title>Starfield pack: the gallery</title>'
	echo '<style>body{background:#111;color:#ddd;font-family:sans-serif}figure{display:inline-block;margin:1em;vertical-align:top;max-width:640px}video{width:640px;height:480px;background:#000}a{color:#9cf}.warning{border:2px solid #fc6;padding:.5em;color:#fc6}</style>'
	echo '<h1>The first 20 seconds of every program</h1>'
	echo '<p>Each plays at 60 frames a second. The exact copy has every refresh of the display (70 a second); the master is lossless FFV1 in Matroska, to download and edit (browsers do not play it).</p>'
} > "$page"
# Programs whose pictures flash: a warning before the video.
flashes() { [ "$1" = twinkle ]; }
for program in "$@"; do
	[ -x "$bin/$program" ] || continue
	scripts "$program" > "$program.txt"
	args=""
	[ "$program" = tally ] && args="--show --list nxv.dat ."
	# The master, the exact copy and the web copy.
	for capture in "$program.mkv:70" "$program-70.mp4:70" "$program.mp4:60"; do
		file=${capture%:*}; rate=${capture#*:}
		echo "gallery: $file"
		# A failed capture (status 74) is the gallery's failure; the program's own status is not.
		# shellcheck disable=SC2086
		status=0; "$bin/$program" $args --headless --script "$program.txt" --capture-rate "$rate" --capture "$out/$file" > /dev/null 2>"$work/err" || status=$?
		[ "$status" -ne 74 ] && [ -s "$out/$file" ] || { cat "$work/err" >&2; echo "gallery: $program was not captured" >&2; exit 1; }
	done
	{
		echo "<figure>"
		flashes "$program" && echo "<p class=\"warning\" role=\"alert\"><strong>Photosensitivity warning:</strong> this video flashes quickly between light and dark. It does not start by itself.</p>"
		echo "<video controls preload=\"metadata\" src=\"$program.mp4\"></video>"
		echo "<figcaption>$program &middot; <a href=\"$program-70.mp4\" download>exact copy, every refresh (70 fps .mp4)</a> &middot; <a href=\"$program.mkv\" download>lossless master (.mkv, download)</a></figcaption>"
		echo "</figure>"
	} >> "$page"
done
echo '</html>' >> "$page"
cd "$out" && rm -rf "$work"
echo "gallery: $page"
