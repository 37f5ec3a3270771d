#!/bin/sh
# The gallery: the first 20 s of each program captured headless, the
# upload copy and the master side by side, and a page that plays them.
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
	echo '<style>body{background:#111;color:#ddd;font-family:sans-serif}figure{display:inline-block;margin:1em}video{width:640px;height:480px;background:#000}a{color:#9cf}</style>'
	echo '<h1>The first 20 seconds of every program</h1>'
} > "$page"
for program in "$@"; do
	[ -x "$bin/$program" ] || continue
	scripts "$program" > "$program.txt"
	args=""
	[ "$program" = tally ] && args="--show --list nxv.dat ."
	for kind in mkv mp4; do
		echo "gallery: $program.$kind"
		# shellcheck disable=SC2086
		"$bin/$program" $args --headless --script "$program.txt" --capture "$out/$program.$kind" > /dev/null 2>&1 || true
	done
	[ -s "$out/$program.mp4" ] && [ -s "$out/$program.mkv" ] || { echo "gallery: $program was not captured" >&2; exit 1; }
	echo "<figure><video controls preload=\"metadata\" src=\"$program.mp4\"></video><figcaption>$program &middot; <a href=\"$program.mkv\">lossless master (.mkv)</a></figcaption></figure>" >> "$page"
done
echo '</html>' >> "$page"
cd "$out" && rm -rf "$work"
echo "gallery: $page"
