#!/bin/sh
# A new program is its folder and one row: a copy of the tree gains a
# trivial program (chirp/, and its row in pack/programs.json) and, with no
# other edit, it is built, says its --help, passes the per-program tests
# (run to its end by its row's script) and installs its binary, manual page
# and menu entry with cmake --install. Only what that needs is built.
#
#   new_program_test.sh SOURCE [JOBS]
set -eu
source=$1
jobs=${2:-3}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
for tool in cmake jq man desktop-file-validate tar; do
    command -v $tool >/dev/null || { echo "FAIL: $tool is missing (make deps installs it)" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/new_program_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree
build=$scratch/build
mkdir -p "$tree"
(cd "$source" && tar -c --exclude-vcs --anchored --exclude=./build --exclude='./build-*' \
    --exclude=./tests/web/node_modules -f - .) | tar -x -C "$tree"

# The folder: its library and its entry point, by the naming convention.
mkdir "$tree/chirp"
cat >"$tree/chirp/CMakeLists.txt" <<'END'
add_library(chirp_lib STATIC chirp.cpp)
target_link_libraries(chirp_lib PUBLIC platform_core)
END
cat >"$tree/chirp/chirp.cpp" <<'END'
#include "platform/pc/machine.h"

#include <cstdint>
#include <span>
#include <string>

namespace chirp {

int chirp_main(platform::machine& pc, std::span<const std::string>)
{
    pc.set_video_mode(platform::mode_graphics);
    pc.set_dac_entry(1, 63, 63, 0);
    std::uint16_t x = 0;
    do {
        pc.write_frame_byte(static_cast<std::uint16_t>(100 * 320 + x), 0);
        x = static_cast<std::uint16_t>((x + 1) % 320);
        pc.write_frame_byte(static_cast<std::uint16_t>(100 * 320 + x), 1);
        pc.show_frame();
    } while (!pc.poll_key());
    pc.set_video_mode(platform::mode_text);
    pc.write_line("chirp!");
    return 0;
}

} // namespace chirp
END
# The row.
jq '.programs += [{"name": "chirp", "summary": "a yellow dot crossing the screen; any key ends it",
    "desktop": {"name": "Chirp", "comment": "A yellow dot crosses the screen; any key ends it"},
    "test": {"ending": "key a\nwait 200\n"}}]' "$source/pack/programs.json" >"$tree/pack/programs.json"

cmake -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTARFIELD_BENCHMARKS=OFF -DSTARFIELD_FUZZ=OFF \
    >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log" >&2; echo "FAIL: configure" >&2; exit 1; }
[ "$(jq -r '.programs[-1].name' "$build/programs.json")" = chirp ] || fail "the build's programs.json has no chirp"
# The program, its manual page and menu entry, the shell that runs it as
# an entry, and the tests that take every row.
cmake --build "$build" -j "$jobs" --target chirp chirp_parts ballot pack_test video_capture_test \
    >"$scratch/build.log" 2>&1 || { tail -40 "$scratch/build.log" >&2; echo "FAIL: build" >&2; exit 1; }

help=$("$build/bin/chirp" --help | head -1)
[ "$help" = "chirp - a yellow dot crossing the screen; any key ends it" ] || fail "chirp --help says: $help"

# The per-program cases of chirp's row: each must be there and pass.
for test in pack_test video_capture_test; do
    (cd "$build/tests" && "./$test" --gtest_filter='*/chirp' --gtest_brief=1) >"$scratch/$test.log" 2>&1 ||
        { cat "$scratch/$test.log" >&2; fail "$test on chirp"; }
    ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$scratch/$test.log")
    echo "$test: ${ran:-no} cases of chirp"
    [ "${ran:-0}" -gt 0 ] || fail "$test has no case of chirp"
done

dest=$scratch/dest
DESTDIR=$dest cmake --install "$build" --component chirp >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; fail "cmake --install --component chirp"; }
root=$dest/usr/local
[ -x "$root/lib/games/starfield-pack/chirp" ] || fail "lib/games/starfield-pack/chirp is not installed"
[ -x "$root/games/starfield-chirp" ] || fail "games/starfield-chirp is not installed"
page=$root/share/man/man6/starfield-chirp.6
[ -f "$page" ] || fail "no manual page starfield-chirp.6"
MANWIDTH=80 man -l --warnings "$page" >"$scratch/page.txt" 2>"$scratch/page.err" || fail "man -l starfield-chirp.6"
[ -s "$scratch/page.err" ] && { fail "man -l starfield-chirp.6 warns:"; cat "$scratch/page.err" >&2; }
grep -q "starfield-chirp - a yellow dot crossing the screen" "$scratch/page.txt" ||
    fail "starfield-chirp.6 has not the row's summary"
entry=$root/share/applications/starfield-pack-chirp.desktop
[ -f "$entry" ] || fail "no menu entry for chirp"
desktop-file-validate "$entry" >"$scratch/validate.txt" 2>&1 && [ ! -s "$scratch/validate.txt" ] ||
    { fail "desktop-file-validate chirp"; cat "$scratch/validate.txt" >&2; }
for size in 64 128; do
    [ -s "$root/share/icons/hicolor/${size}x$size/apps/starfield-pack-chirp.png" ] || fail "no ${size}px icon of chirp"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "chirp: built, listed, tested and installed from its folder and one row"
