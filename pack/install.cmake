# make install and the Debian packages, laid out as Debian's policy lays out
# a game (pack/layout.cmake): the programs under their own names in
# lib/games/starfield-pack/, on the PATH only commands that carry the pack's
# name (games/starfield-*), the bundled list in share/games/starfield-pack/;
# the server's ballotbox and starfield-tally (the count alone) in bin/; the
# page in share/starfield-pack-web/; the manual pages (from scdoc sources in
# pack/man/), the menu entries with icons drawn from the programs' own
# screens, and the ballot box's systemd unit (installed, never enabled).
set(pack_data_dir ${STARFIELD_GAMES_DATADIR})
set(STARFIELD_WEB_DIR "" CACHE PATH "A browser build (make web) whose page is installed under share/; empty for none")
set(STARFIELD_SYSTEMD_UNIT_DIR lib/systemd/system CACHE PATH "Where the ballot box's unit goes (relative: under the prefix)")
set(generated_install ${CMAKE_BINARY_DIR}/generated/install)
# Each program's window shows its own menu icon, found from the folder the
# program is installed in (a build tree has none there: no icon).
file(RELATIVE_PATH icon_from_program /${STARFIELD_GAMES_LIBDIR} /${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps)
foreach(name ${STARFIELD_PROGRAMS})
  target_compile_definitions(${name} PRIVATE STARFIELD_ICON="${icon_from_program}/${STARFIELD_PACKAGE}-${name}.png")
endforeach()
file(MAKE_DIRECTORY ${generated_install} ${CMAKE_BINARY_DIR}/man)
file(RELATIVE_PATH games_to_lib ${CMAKE_INSTALL_PREFIX}/${STARFIELD_GAMES_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${STARFIELD_GAMES_LIBDIR})
file(RELATIVE_PATH games_to_data ${CMAKE_INSTALL_PREFIX}/${STARFIELD_GAMES_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${STARFIELD_GAMES_DATADIR})

# The programs, and each one's command. Each program of the registry is a
# component of its own (its binary, command, manual page, menu entry and
# icons), so that one can be installed alone: cmake --install --component NAME.
foreach(name ${STARFIELD_PROGRAMS})
  install(TARGETS ${name} RUNTIME DESTINATION ${STARFIELD_GAMES_LIBDIR} COMPONENT ${name})
  set(command ${STARFIELD_COMMAND_${name}})
  if(name STREQUAL ballot)
    # The shell as the menu starts it: in the voter's own folder.
    configure_file(${CMAKE_CURRENT_LIST_DIR}/starfield-ballot.in ${generated_install}/${command} @ONLY)
  else()
    # The row's own arguments first (the prizegiving is tally --show).
    file(WRITE ${generated_install}/${command}.new
         "#!/bin/sh\n# ${name} of the starfield pack, in the pack's own folder.\n"
         "here=$(dirname -- \"$(readlink -f -- \"$0\")\")\n"
         "exec \"$here/${games_to_lib}/${name}\"${STARFIELD_NATIVE_ARGS_${name}} \"$@\"\n")
    configure_file(${generated_install}/${command}.new ${generated_install}/${command} COPYONLY)
  endif()
  install(PROGRAMS ${generated_install}/${command} DESTINATION ${STARFIELD_GAMES_BINDIR} COMPONENT ${name})
endforeach()
# The pack as software centres list it, providing every command.
set(metainfo_provides "")
foreach(name ${STARFIELD_PROGRAMS})
  string(APPEND metainfo_provides "    <binary>${STARFIELD_COMMAND_${name}}</binary>\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/starfield-pack.metainfo.xml.in
               ${generated_install}/example.c_seed_49d6afcd.starfield_pack.metainfo.xml @ONLY)
install(FILES ${generated_install}/example.c_seed_49d6afcd.starfield_pack.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT ballot)
install(TARGETS ballotbox tally_count RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
# Examples of what the unit reads from /etc/ballotbox/, as documentation.
set(box_examples ${CMAKE_INSTALL_DATADIR}/doc/ballotbox/examples)
install(FILES ${CMAKE_SOURCE_DIR}/ballotbox/deploy/etc/database ${CMAKE_SOURCE_DIR}/ballotbox/deploy/etc/README
              ${CMAKE_SOURCE_DIR}/ballotbox/deploy/nginx.conf DESTINATION ${box_examples} COMPONENT server)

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
    message(FATAL_ERROR "pack/nxv.dat: ${line} is no program of pack/programs.json")
  endif()
  string(APPEND installed_list "${title}\r\n${CMAKE_INSTALL_PREFIX}/${STARFIELD_GAMES_LIBDIR}/${name}\r\n")
  set(title "")
endforeach()
file(WRITE ${generated_install}/nxv.dat.new "${installed_list}")
configure_file(${generated_install}/nxv.dat.new ${generated_install}/nxv.dat COPYONLY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/nxv.dat ${CMAKE_SOURCE_DIR}/ballotbox/deploy/ballotbox@.service)
install(FILES ${generated_install}/nxv.dat DESTINATION ${pack_data_dir} COMPONENT ballot)
install(FILES ${generated_install}/nxv.dat DESTINATION ${box_examples} COMPONENT server)

if(STARFIELD_WEB_DIR)
  # The page as the box serves it: its manifest, every file it lists and
  # their compressed copies; the box serves nothing else.
  set(page_manifest ${STARFIELD_WEB_DIR}/page-manifest.txt)
  if(NOT EXISTS ${page_manifest})
    message(FATAL_ERROR "${page_manifest} is missing: build the page with make web")
  endif()
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page_manifest})
  file(STRINGS ${page_manifest} page_lines REGEX "^[^#]")
  install(FILES ${page_manifest} DESTINATION ${STARFIELD_WEB_INSTALL_DIR} COMPONENT web)
  foreach(line ${page_lines})
    string(REGEX MATCH "^[^\t]+" path "${line}")
    string(REGEX MATCH "[^\t]*$" encodings "${line}")
    get_filename_component(folder ${path} DIRECTORY)
    set(copies ${STARFIELD_WEB_DIR}/${path})
    foreach(encoding br gz)
      if(encodings MATCHES "(^| )${encoding}")
        list(APPEND copies ${STARFIELD_WEB_DIR}/${path}.${encoding})
      endif()
    endforeach()
    install(FILES ${copies} DESTINATION ${STARFIELD_WEB_INSTALL_DIR}/${folder} COMPONENT web)
  endforeach()
  # The unit serves the page only when it is installed: it comes with it.
  file(WRITE ${generated_install}/web.conf.new
       "# The voting page, installed with it, served by every ballot box.\n[Service]\n"
       "Environment=\"BALLOTBOX_WEB=--web ${CMAKE_INSTALL_PREFIX}/${STARFIELD_WEB_INSTALL_DIR}\"\n")
  configure_file(${generated_install}/web.conf.new ${generated_install}/starfield-pack-web.conf COPYONLY)
  install(FILES ${generated_install}/starfield-pack-web.conf DESTINATION ${STARFIELD_SYSTEMD_UNIT_DIR}/ballotbox@.service.d
          COMPONENT web)
endif()

# The ballot box's unit, pointed at the installed program.
file(READ ${CMAKE_SOURCE_DIR}/ballotbox/deploy/ballotbox@.service unit)
foreach(pair "/usr/bin/ballotbox|${CMAKE_INSTALL_FULL_BINDIR}/ballotbox")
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
install(FILES ${generated_install}/ballotbox@.service DESTINATION ${STARFIELD_SYSTEMD_UNIT_DIR} COMPONENT server)

# Manual pages: each program's (its row's scdoc source, or one written from
# its help) and the rest of pack/man/*.scd; the options every program shares
# are written once, in platform.scdi, and go in at the line %platform-options%.
find_program(SCDOC scdoc REQUIRED)
file(GLOB other_man_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/man/*.scd)
set(man_pages "")
set(STARFIELD_MAN_PAGES "")
function(add_manual_page source component)
  get_filename_component(page ${source} NAME_WLE)
  string(REGEX REPLACE "^.*\\.([1-8])$" "\\1" section "${page}")
  set(out ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c [[sed -e "/^%platform-options%\$/{r $1" -e "d}" "$2" | "$0" > "$3.new" && mv "$3.new" "$3"]]
            ${SCDOC} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/man/platform.scdi ${source} ${out}
    DEPENDS ${source} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/man/platform.scdi COMMENT "Manual page ${page}" VERBATIM)
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  set(man_pages ${man_pages} ${out} PARENT_SCOPE)
  set(STARFIELD_MAN_PAGES ${STARFIELD_MAN_PAGES} ${page} PARENT_SCOPE)
  set(manual_out ${out} PARENT_SCOPE)
endfunction()
foreach(name ${STARFIELD_PROGRAMS})
  list(REMOVE_ITEM other_man_sources ${STARFIELD_MANUAL_${name}})
  add_manual_page(${STARFIELD_MANUAL_${name}} ${name})
  set(parts_of_${name} ${manual_out})
endforeach()
foreach(source ${other_man_sources})
  add_manual_page(${source} server)
endforeach()

# Menu entries, written from the rows, with an icon from the program's own
# screen, shot headless by the row's script lines and made square.
add_executable(make_icon ${CMAKE_SOURCE_DIR}/tools/make_icon.cpp)
target_link_libraries(make_icon PRIVATE PNG::PNG)
set_target_properties(make_icon PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
set(icon_sizes 64 128)
set(icon_dirs "")
foreach(size ${icon_sizes})
  list(APPEND icon_dirs ${CMAKE_BINARY_DIR}/icons/${size}x${size})
endforeach()
set(icons "")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated/desktop)
foreach(name ${STARFIELD_DESKTOP_PROGRAMS})
  set(script ${CMAKE_BINARY_DIR}/generated/desktop/${name}_icon.txt)
  file(WRITE ${script}.new "${STARFIELD_ICON_${name}}shot screen.png\nclose\n")
  configure_file(${script}.new ${script} COPYONLY)
  set(work ${CMAKE_BINARY_DIR}/generated/icons/${name})
  set(outs "")
  set(scale_commands "")
  foreach(size ${icon_sizes})
    set(icon ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${STARFIELD_PACKAGE}-${name}.png)
    list(APPEND outs ${icon})
    list(APPEND scale_commands COMMAND make_icon ${work}/screen.png ${icon} ${size})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT ${name})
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
  list(APPEND parts_of_${name} ${outs})
  set(desktop_file ${CMAKE_BINARY_DIR}/generated/desktop/${STARFIELD_PACKAGE}-${name}.desktop)
  file(WRITE ${desktop_file}.new "${STARFIELD_DESKTOP_${name}}")
  configure_file(${desktop_file}.new ${desktop_file} COPYONLY)
  install(FILES ${desktop_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ${name})
endforeach()

# What make install needs built beyond the programs (built by default, so
# that make install finds them; the package builds this target alone), and
# the same for one program: NAME_parts.
foreach(name ${STARFIELD_PROGRAMS})
  add_custom_target(${name}_parts DEPENDS ${parts_of_${name}})
  add_dependencies(${name}_parts ${name})
endforeach()
add_custom_target(install_parts ALL DEPENDS ${man_pages} ${icons})
add_dependencies(install_parts ${STARFIELD_PROGRAMS} ballotbox tally_count)

# make test installs into a scratch DESTDIR and runs what it installed.
add_test(NAME install COMMAND sh ${CMAKE_SOURCE_DIR}/tests/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
         ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_BINDIR} ${STARFIELD_GAMES_BINDIR} ${STARFIELD_GAMES_LIBDIR}
         ${pack_data_dir} ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_DATADIR} ${STARFIELD_SYSTEMD_UNIT_DIR}
         "${STARFIELD_WEB_DIR}" ${STARFIELD_WEB_INSTALL_DIR}
         "${STARFIELD_MAN_PAGES}" ${STARFIELD_REGISTRY_FILE})
if(STARFIELD_SANITIZE)
  set_tests_properties(install PROPERTIES ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
endif()
