# Checks of a systemd unit file as installed, with systemd-analyze verify
# (which works without systemd running).
#
# Included from a CMakeLists.txt it defines norbeck_add_unit_verify_test:
#
#   norbeck_add_unit_verify_test(<test name> UNIT <unit file> PROGRAM <program>
#     MANPAGES <page>... CHECKS <script> LABEL <label>)
#
# Run by that test (cmake -P) it checks a copy of the unit whose ExecStart
# names the program just built, so that verify can see that it exists and is
# executable, with the man pages of the source tree on MANPATH (verify looks
# up Documentation=man:...).  Any output, a warning included, fails.  Then
# it includes CHECKS, a script of the unit's own checks, which reads the
# unit's text in `text` and may call norbeck_require_unit_lines.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(norbeck_verify_unit_script ${CMAKE_CURRENT_LIST_FILE})
  find_program(NORBECK_SYSTEMD_ANALYZE systemd-analyze)
  function(norbeck_add_unit_verify_test name)
    cmake_parse_arguments(arg "" "UNIT;PROGRAM;CHECKS;LABEL" "MANPAGES" ${ARGN})
    if(NOT NORBECK_SYSTEMD_ANALYZE)
      return()
    endif()
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -DANALYZE=${NORBECK_SYSTEMD_ANALYZE} -DUNIT=${arg_UNIT}
              -DPROGRAM=${arg_PROGRAM} "-DMANPAGES=${arg_MANPAGES}" -DCHECKS=${arg_CHECKS}
              -DWORK=${CMAKE_CURRENT_BINARY_DIR}/unit_verify
              -P ${norbeck_verify_unit_script})
    set_tests_properties(${name} PROPERTIES LABELS "${arg_LABEL};no-sanitizer" TIMEOUT 120)
  endfunction()
  return()
endif()

# norbeck_require_unit_lines(<text> <line>...): each line starts a line of
# the unit (a line "Key=" also matches "Key=value").
function(norbeck_require_unit_lines text)
  foreach(line ${ARGN})
    string(REGEX MATCH "\n${line}[^\n]*\n" found "${text}")
    if(NOT found)
      message(FATAL_ERROR "${unit_name} lacks the line ${line}")
    endif()
  endforeach()
endfunction()

get_filename_component(unit_name ${UNIT} NAME)
file(READ ${UNIT} text)
string(REGEX REPLACE "ExecStart=[^ \n]+" "ExecStart=${PROGRAM}" text "${text}")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/${unit_name} "${text}")
foreach(page ${MANPAGES})
  string(REGEX MATCH "[0-9]$" section ${page})
  file(COPY ${page} DESTINATION ${WORK}/man/man${section})
endforeach()
set(ENV{MANPATH} ${WORK}/man)
execute_process(COMMAND ${ANALYZE} verify ${WORK}/${unit_name}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify ${unit_name}: exit ${rc}\n${out}${err}")
endif()
message(STATUS "systemd-analyze verify: ${unit_name} is clean")

include(${CHECKS})
