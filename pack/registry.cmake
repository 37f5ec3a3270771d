# The registry of every program of the pack, pack/programs.json, read once
# at configure time. From it come the C++ table (registry_rows.cpp, behind
# pack::registry()), the lists the build works from, and
# ${CMAKE_BINARY_DIR}/programs.json: every row with its defaults filled in,
# the one file the tests, the installers, the Makefile and the page read.
#
# Sets STARFIELD_PROGRAMS (every name, in order), STARFIELD_MENU (those in
# the page's menu), STARFIELD_DESKTOP_PROGRAMS (those with a menu entry) and,
# for each NAME, STARFIELD_COMMAND_<NAME> (the command on the PATH),
# STARFIELD_MANUAL_<NAME> (its manual's scdoc source),
# STARFIELD_ICON_<NAME> (the script lines before its icon's shot) and
# STARFIELD_DESKTOP_<NAME> (its menu entry's text).

set(registry_source ${CMAKE_CURRENT_LIST_DIR}/programs.json)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${registry_source})
file(READ ${registry_source} registry_json)

# A value as a JSON string.
function(registry_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# A member of a row, or fallback when the row has none.
function(registry_get out json fallback)
  string(JSON value ERROR_VARIABLE missing GET "${json}" ${ARGN})
  if(missing)
    set(value "${fallback}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A C++ string literal that holds any text as it is (the help's own lines).
function(registry_cxx_string out value)
  string(FIND "${value}" ")registry\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "pack/programs.json: a text holds )registry\"")
  endif()
  set(${out} "R\"registry(${value})registry\"" PARENT_SCOPE)
endfunction()

# A script's lines, each ending with a newline.
function(registry_script out value)
  if(NOT value STREQUAL "" AND NOT value MATCHES "\n$")
    string(APPEND value "\n")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

string(JSON row_count LENGTH "${registry_json}" programs)
if(row_count EQUAL 0)
  message(FATAL_ERROR "pack/programs.json has no programs")
endif()
math(EXPR last_row "${row_count} - 1")

set(STARFIELD_PROGRAMS "")
set(STARFIELD_MENU "")
set(STARFIELD_DESKTOP_PROGRAMS "")
set(declarations "")
set(includes "")
set(option_arrays "")
set(cxx_rows "")
set(build_rows "")
foreach(i RANGE ${last_row})
  string(JSON row GET "${registry_json}" programs ${i})
  string(JSON name GET "${row}" name)
  if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
    message(FATAL_ERROR "pack/programs.json: \"${name}\" is no program name (a-z, 0-9, _)")
  endif()
  if(name IN_LIST STARFIELD_PROGRAMS)
    message(FATAL_ERROR "pack/programs.json: ${name} has two rows")
  endif()
  list(APPEND STARFIELD_PROGRAMS ${name})
  # The command on the PATH that starts it, carrying the pack's name.
  string(REPLACE "_" "-" command_default "starfield-${name}")
  registry_get(command "${row}" "${command_default}" command)
  if(NOT command MATCHES "^starfield-[a-z0-9-]+$")
    message(FATAL_ERROR "pack/programs.json: ${name}'s command ${command} does not carry the pack's name")
  endif()
  set(STARFIELD_COMMAND_${name} ${command})
  string(JSON summary GET "${row}" summary)
  registry_get(usage "${row}" "" usage)
  registry_get(notes "${row}" "" notes)
  registry_get(in_menu "${row}" OFF in_menu)
  if(in_menu)
    list(APPEND STARFIELD_MENU ${name})
  endif()

  # The entry point: NAME::NAME_main in the folder NAME/ unless the row names another.
  registry_get(entry "${row}" "${name}::${name}_main" entry)
  if(NOT entry MATCHES "^([a-z_][a-z0-9_]*::)+[a-z_][a-z0-9_]*$")
    message(FATAL_ERROR "pack/programs.json: ${name}'s entry ${entry} is no qualified function name")
  endif()
  string(REGEX REPLACE "::[^:]+$" "" entry_namespace "${entry}")
  string(REGEX REPLACE "^.*::" "" entry_function "${entry}")
  string(APPEND declarations "namespace ${entry_namespace} {\n"
                "int ${entry_function}(platform::machine& pc, std::span<const std::string> args);\n}\n")
  registry_get(header "${row}" "" header)
  if(NOT header STREQUAL "")
    list(APPEND includes ${header})
  endif()

  # Its options that take a value: listed, or a table of the program's own.
  registry_get(options_of "${row}" "" value_options_of)
  string(JSON option_count ERROR_VARIABLE no_options LENGTH "${row}" value_options)
  if(NOT options_of STREQUAL "")
    set(options ", ${options_of}")
  elseif(NOT no_options AND option_count GREATER 0)
    set(items "")
    math(EXPR last_option "${option_count} - 1")
    foreach(k RANGE ${last_option})
      string(JSON option GET "${row}" value_options ${k})
      list(APPEND items "\"${option}\"")
    endforeach()
    list(JOIN items ", " items)
    string(APPEND option_arrays
           "constexpr std::array<std::string_view, ${option_count}> ${name}_value_options = {${items}};\n")
    set(options ", ${name}_value_options")
  else()
    set(options "")
  endif()
  registry_cxx_string(c_summary "${summary}")
  registry_cxx_string(c_usage "${usage}")
  registry_cxx_string(c_notes "${notes}")
  if(in_menu)
    set(c_menu true)
  else()
    set(c_menu false)
  endif()
  string(APPEND cxx_rows "    {${c_menu},\n     {\"${name}\", ${c_summary}, ${c_usage}, ${c_notes}${options}},\n"
                "     ${entry}},\n")

  # Its manual, under its command's name: the row's scdoc source,
  # NAME/NAME.6.scd, or one written from its help.
  registry_get(manual "${row}" "" manual)
  if(manual STREQUAL "" AND EXISTS ${CMAKE_SOURCE_DIR}/${name}/${name}.6.scd)
    set(manual ${name}/${name}.6.scd)
  endif()
  if(manual STREQUAL "")
    set(manual_source ${CMAKE_BINARY_DIR}/generated/man/${command}.6.scd)
    # scdoc's own marks, taken as they are.
    set(plain_summary "${summary}")
    set(plain_usage "${usage}")
    set(plain_notes "${notes}")
    foreach(text plain_summary plain_usage plain_notes)
      string(REPLACE "\\" "\\\\" ${text} "${${text}}")
      string(REPLACE "*" "\\*" ${text} "${${text}}")
      string(REPLACE "_" "\\_" ${text} "${${text}}")
    endforeach()
    set(plain_name "${command}")
    string(CONCAT page "${command}(6) \"starfield-pack\" \"Starfield entry pack\"\n\n# NAME\n\n${plain_name} - ${plain_summary}\n\n"
                "# SYNOPSIS\n\n*${plain_name}* ${plain_usage} [_platform options_]\n\n")
    if(NOT notes STREQUAL "")
      string(APPEND page "# DESCRIPTION\n\n${plain_notes}\n\n")
    endif()
    string(APPEND page "%platform-options%\n")
    file(WRITE ${manual_source}.new "${page}")
    configure_file(${manual_source}.new ${manual_source} COPYONLY)
  else()
    set(manual_source ${CMAKE_SOURCE_DIR}/${manual})
    if(NOT EXISTS ${manual_source})
      message(FATAL_ERROR "pack/programs.json: ${name}'s manual ${manual} is missing")
    endif()
  endif()
  get_filename_component(manual_page ${manual_source} NAME_WLE)
  set(STARFIELD_MANUAL_${name} ${manual_source})

  # Its menu entry and the icon cut from its own screen.
  string(JSON desktop ERROR_VARIABLE no_desktop GET "${row}" desktop)
  registry_get(icon "${row}" "wait 3000\n" icon)
  registry_script(icon "${icon}")
  set(STARFIELD_ICON_${name} "${icon}")
  if(NOT no_desktop)
    list(APPEND STARFIELD_DESKTOP_PROGRAMS ${name})
    string(JSON desktop_name GET "${desktop}" name)
    string(JSON desktop_comment GET "${desktop}" comment)
    registry_get(desktop_exec "${desktop}" "${command}" exec)
    registry_get(desktop_keywords "${desktop}" "starfield;demo;${name};" keywords)
    registry_get(desktop_more "${desktop}" "" more)
    string(CONCAT STARFIELD_DESKTOP_${name}
        "[Desktop Entry]\nType=Application\nName=${desktop_name}\nComment=${desktop_comment}\nExec=${desktop_exec}\n"
        "Icon=starfield-pack-${name}\nTerminal=false\nCategories=Game;Amusement;\nKeywords=${desktop_keywords}\n"
        # The window's class is its program's name, as SDL names it.
        "StartupWMClass=${name}\n"
        "${desktop_more}")
    registry_json_string(desktop_file "starfield-pack-${name}.desktop")
  else()
    set(desktop_file null)
  endif()

  # How a test runs it to its end, and what the generic tests derive from that.
  registry_get(test "${row}" "{}" test)
  registry_get(test_start "${test}" "" start)
  registry_get(test_ending "${test}" "" ending)
  registry_script(test_start "${test_start}")
  registry_script(test_ending "${test_ending}")
  if(test_ending STREQUAL "")
    message(FATAL_ERROR "pack/programs.json: ${name} has no test ending (the script lines that end it)")
  endif()
  registry_get(test_status "${test}" 0 status)
  registry_get(test_list "${test}" OFF list)
  registry_get(test_screens "${test}" graphics screens)
  registry_get(test_args "${test}" "[]" args)
  registry_get(native_args "${row}" "[]" native_args)
  # The same as words, for its command's script.
  set(STARFIELD_NATIVE_ARGS_${name} "")
  string(JSON native_arg_count LENGTH "${native_args}")
  if(native_arg_count GREATER 0)
    math(EXPR last_native_arg "${native_arg_count} - 1")
    foreach(k RANGE ${last_native_arg})
      string(JSON native_arg GET "${native_args}" ${k})
      string(APPEND STARFIELD_NATIVE_ARGS_${name} " ${native_arg}")
    endforeach()
  endif()
  string(JSON arg_count LENGTH "${test_args}")
  string(JSON native_arg_count LENGTH "${native_args}")
  # A program that needs no list beside it and no arguments runs from its script alone.
  if(NOT test_list AND arg_count EQUAL 0 AND native_arg_count EQUAL 0)
    set(runs_alone true)
  else()
    set(runs_alone false)
  endif()
  foreach(flag in_menu test_list)
    if(${flag})
      set(${flag} true)
    else()
      set(${flag} false)
    endif()
  endforeach()
  registry_get(in_pack_list "${row}" OFF in_pack_list)
  if(in_pack_list)
    set(in_pack_list true)
  else()
    set(in_pack_list false)
  endif()
  registry_json_string(j_start "${test_start}")
  registry_json_string(j_ending "${test_ending}")
  registry_json_string(j_screens "${test_screens}")
  registry_json_string(j_icon "${icon}")
  registry_json_string(j_manual "${manual_page}")
  registry_json_string(j_command "${command}")
  registry_json_string(j_summary "${summary}")
  registry_json_string(j_usage "${usage}")
  string(APPEND build_rows
         "    {\"name\": \"${name}\", \"command\": ${j_command}, \"summary\": ${j_summary}, \"usage\": ${j_usage},\n"
         "     \"in_menu\": ${in_menu}, \"in_pack_list\": ${in_pack_list}, \"native_args\": ${native_args},\n"
         "     \"manual_page\": ${j_manual}, \"desktop_file\": ${desktop_file}, \"icon\": ${j_icon},\n"
         "     \"runs_alone\": ${runs_alone},\n"
         "     \"test\": {\"start\": ${j_start}, \"ending\": ${j_ending}, \"status\": ${test_status},"
         " \"list\": ${test_list}, \"args\": ${test_args}, \"screens\": ${j_screens}}}")
  if(i LESS last_row)
    string(APPEND build_rows ",\n")
  else()
    string(APPEND build_rows "\n")
  endif()
endforeach()

# The C++ table; written only when it changes, so that nothing rebuilds for nothing.
list(REMOVE_DUPLICATES includes)
set(include_lines "")
foreach(header ${includes})
  string(APPEND include_lines "#include \"${header}\"\n")
endforeach()
set(generated_pack ${CMAKE_BINARY_DIR}/generated/pack)
file(WRITE ${generated_pack}/registry_rows.cpp.new
     "// Written by pack/registry.cmake from pack/programs.json; edit that instead.\n"
     "#include \"pack/programs.h\"\n${include_lines}\n#include <array>\n#include <span>\n#include <string>\n"
     "#include <string_view>\n\n${declarations}\nnamespace pack {\nnamespace {\n\n${option_arrays}\n"
     "const std::array<program_row, ${row_count}> rows = {{\n${cxx_rows}}};\n\n"
     "const std::array<platform::program_entry, rows.size()> entries = [] {\n"
     "    std::array<platform::program_entry, rows.size()> out{};\n"
     "    for (std::size_t i = 0; i < rows.size(); ++i)\n"
     "        out[i] = {rows[i].info.name, rows[i].main};\n    return out;\n}();\n\n} // namespace\n\n"
     "std::span<const program_row> registry()\n{\n    return rows;\n}\n\n"
     "std::span<const platform::program_entry> programs()\n{\n    return entries;\n}\n\n} // namespace pack\n")
configure_file(${generated_pack}/registry_rows.cpp.new ${generated_pack}/registry_rows.cpp COPYONLY)
set(STARFIELD_REGISTRY_ROWS ${generated_pack}/registry_rows.cpp)

# The build's copy for everyone else.
set(STARFIELD_REGISTRY_FILE ${CMAKE_BINARY_DIR}/programs.json)
file(WRITE ${STARFIELD_REGISTRY_FILE}.new "{\"programs\": [\n${build_rows}]}\n")
configure_file(${STARFIELD_REGISTRY_FILE}.new ${STARFIELD_REGISTRY_FILE} COPYONLY)
file(READ ${STARFIELD_REGISTRY_FILE} written)
string(JSON written_count ERROR_VARIABLE broken LENGTH "${written}" programs)
if(broken OR NOT written_count EQUAL row_count)
  message(FATAL_ERROR "${STARFIELD_REGISTRY_FILE} came out as no JSON: ${broken}")
endif()
