# make install and the Debian package: every program in bin/, the bundled
# pack and the page under share/, the manual pages (from scdoc sources in
# pack/man/), the menu entries with icons drawn from the programs' own
# screens, and the ballot box's systemd unit (installed, never enabled).
include(GNUInstallDirs)

set(STARFIELD_PACKAGE starfield-pack)
set(pack_data_dir ${CMAKE_INSTALL_DATADIR}/${STARFIELD_PACKAGE})
set(STARFIELD_WEB_DIR "" CACHE PATH "A browser build (make web) whose page is installed under share/; empty for none")
set(STARFIELD_SYSTEMD_UNIT_DIR lib/systemd/system CACHE PATH "Where the ballot box's unit goes (relative: under the prefix)")
set(generated_install ${CMAKE_BINARY_DIR}/generated/install)
file(MAKE_DIRECTORY ${generated_install} ${CMAKE_BINARY_DIR}/man)

# The programs, and the shell as the menu starts it.
install(TARGETS ${STARFIELD_PROGRAMS} ballotbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
file(RELATIVE_PATH bin_to_data ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/${STARFIELD_PACKAGE})
configure_file(${CMAKE_CURRENT_LIST_DIR}/starfield-ballot.in ${generated_install}/starfield-ballot @ONLY)
install(PROGRAMS ${generated_install}/starfield-ballot DESTINATION ${CMAKE_INSTALL_BINDIR})

# The bundled entry list with the build folder's paths turned into the
# installed programs'; every path must name a program of the registry.
file(READ ${CMAKE_CURRENT_LIST_DIR}/nxv.dat bundled)
string(REGEX MATCHALL "[^\r\n]+" list_lines "${bundled}")
set(installed_list "")
set(title "")
foreach(line ${list_lines})
  if(title STREQUAL "")
    set(title "${line}")
    continue()
  endif()
  get_filename_component(name "${line}" NAME)
  if(NOT name IN_LIST STARFIELD_PROGRAMS)
    message(FATAL_ERROR "pack/nxv.dat: ${line} is no program of pack/programs.cpp")
  endif()
  string(APPEND installed_list "${title}\r\n${CMAKE_INSTALL_FULL_BINDIR}/${name}\r\n")
  set(title "")
endforeach()
file(WRITE ${generated_install}/nxv.dat.new "${installed_list}")
configure_file(${generated_install}/nxv.dat.new ${generated_install}/nxv.dat COPYONLY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/nxv.dat ${CMAKE_SOURCE_DIR}/ballotbox/deploy/ballotbox@.service)
install(FILES ${generated_install}/nxv.dat DESTINATION ${pack_data_dir}/pack)

if(STARFIELD_WEB_DIR)
  install(FILES ${STARFIELD_WEB_DIR}/index.html ${STARFIELD_WEB_DIR}/starfield.js ${STARFIELD_WEB_DIR}/starfield.wasm
          ${STARFIELD_WEB_DIR}/page.css ${STARFIELD_WEB_DIR}/keys.js ${STARFIELD_WEB_DIR}/ballots.js
          ${STARFIELD_WEB_DIR}/page.js
          DESTINATION ${pack_data_dir}/web)
endif()

# The ballot box's unit, pointed at the installed program and page.
file(READ ${CMAKE_SOURCE_DIR}/ballotbox/deploy/ballotbox@.service unit)
foreach(pair "/usr/bin/ballotbox|${CMAKE_INSTALL_FULL_BINDIR}/ballotbox"
             "/usr/share/starfield/web|${CMAKE_INSTALL_FULL_DATADIR}/${STARFIELD_PACKAGE}/web")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(FIND "${unit}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "ballotbox/deploy/ballotbox@.service no longer names ${from}")
  endif()
  string(REPLACE "${from}" "${to}" unit "${unit}")
endforeach()
file(WRITE ${generated_install}/ballotbox@.service.new "${unit}")
configure_file(${generated_install}/ballotbox@.service.new ${generated_install}/ballotbox@.service COPYONLY)
install(FILES ${generated_install}/ballotbox@.service DESTINATION ${STARFIELD_SYSTEMD_UNIT_DIR})

# Manual pages: pack/man/NAME.SECTION.scd, one a program; the options every
# program shares are written once, in platform.scdi, and go in at the line
# %platform-options%.
find_program(SCDOC scdoc REQUIRED)
file(GLOB man_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/man/*.scd)
set(man_pages "")
set(STARFIELD_MAN_PAGES "")
foreach(source ${man_sources})
  get_filename_component(page ${source} NAME_WLE)
  string(REGEX REPLACE "^.*\\.([1-8])$" "\\1" section "${page}")
  set(out ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c [[sed -e "/^%platform-options%\$/{r $1" -e "d}" "$2" | "$0" > "$3.new" && mv "$3.new" "$3"]]
            ${SCDOC} ${CMAKE_CURRENT_LIST_DIR}/man/platform.scdi ${source} ${out}
    DEPENDS ${source} ${CMAKE_CURRENT_LIST_DIR}/man/platform.scdi COMMENT "Manual page ${page}" VERBATIM)
  list(APPEND man_pages ${out})
  list(APPEND STARFIELD_MAN_PAGES ${page})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# Menu entries: the shell and each effect, with an icon from the program's
# own screen, shot headless by pack/desktop/*_icon.txt and made square.
add_executable(make_icon ${CMAKE_SOURCE_DIR}/tools/make_icon.cpp)
target_link_libraries(make_icon PRIVATE PNG::PNG)
set_target_properties(make_icon PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
set(icon_sizes 64 128)
set(icon_dirs "")
foreach(size ${icon_sizes})
  list(APPEND icon_dirs ${CMAKE_BINARY_DIR}/icons/${size}x${size})
endforeach()
set(icons "")
# The page's menu of the registry: the shell and every effect.
set(STARFIELD_DESKTOP_PROGRAMS ${STARFIELD_MENU})
foreach(name ${STARFIELD_DESKTOP_PROGRAMS})
  set(script ${CMAKE_CURRENT_LIST_DIR}/desktop/effect_icon.txt)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/desktop/${name}_icon.txt)
    set(script ${CMAKE_CURRENT_LIST_DIR}/desktop/${name}_icon.txt)
  endif()
  set(work ${CMAKE_BINARY_DIR}/generated/icons/${name})
  set(outs "")
  set(scale_commands "")
  foreach(size ${icon_sizes})
    set(icon ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${STARFIELD_PACKAGE}-${name}.png)
    list(APPEND outs ${icon})
    list(APPEND scale_commands COMMAND make_icon ${work}/screen.png ${icon} ${size})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  # The shell needs an entry list beside it; the program's exit status
  # (smear ends with 2) says nothing about its picture.
  add_custom_command(OUTPUT ${outs}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${work}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work} ${icon_dirs}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/nxv.dat ${work}/nxv.dat
    COMMAND sh -c "cd \"$1\" && \"$0\" --headless --script \"$2\" > log.txt 2>&1; test -s screen.png"
            $<TARGET_FILE:${name}> ${work} ${script}
    ${scale_commands}
    DEPENDS ${name} make_icon ${script} COMMENT "Icon of ${name}" VERBATIM)
  list(APPEND icons ${outs})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/desktop/${STARFIELD_PACKAGE}-${name}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endforeach()

# What make install needs built beyond the programs (built by default, so
# that make install finds them; the package builds this target alone).
add_custom_target(install_parts ALL DEPENDS ${man_pages} ${icons})
add_dependencies(install_parts ${STARFIELD_PROGRAMS} ballotbox)

# make test installs into a scratch DESTDIR and runs what it installed.
add_test(NAME install COMMAND sh ${CMAKE_SOURCE_DIR}/tests/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
         ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_BINDIR} ${pack_data_dir} ${CMAKE_INSTALL_MANDIR}
         ${CMAKE_INSTALL_DATADIR} ${STARFIELD_SYSTEMD_UNIT_DIR} "${STARFIELD_WEB_DIR}"
         "${STARFIELD_MAN_PAGES}" "${STARFIELD_DESKTOP_PROGRAMS}")
if(STARFIELD_SANITIZE)
  set_tests_properties(install PROPERTIES ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
endif()
