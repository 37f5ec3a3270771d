# Where things are installed, under the prefix, as Debian's policy puts a
# game: the programs keep their names in a folder of the pack's own, only
# commands that carry the pack's name are on the PATH (games/), and the
# server's programs are in bin/.
include(GNUInstallDirs)
set(STARFIELD_PACKAGE starfield-pack)
set(STARFIELD_GAMES_BINDIR games)
set(STARFIELD_GAMES_LIBDIR lib/games/${STARFIELD_PACKAGE})
set(STARFIELD_GAMES_DATADIR share/games/${STARFIELD_PACKAGE})
set(STARFIELD_WEB_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/${STARFIELD_PACKAGE}-web)
# What ballotbox show runs for its window.
set(STARFIELD_PRIZEGIVING ${CMAKE_INSTALL_PREFIX}/${STARFIELD_GAMES_LIBDIR}/tally)
