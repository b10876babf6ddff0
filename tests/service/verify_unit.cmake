# Checks the norbeckd unit with systemd-analyze verify.  The unit names the
# installed program; the copy checked here names the one just built, so that
# verify can see that it exists and is executable.  Any output (a warning
# included) fails the test.
file(READ ${UNIT} text)
string(REGEX REPLACE "ExecStart=[^ \n]+" "ExecStart=${NORBECKD}" text "${text}")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/norbeckd.service "${text}")
execute_process(COMMAND ${ANALYZE} verify ${WORK}/norbeckd.service
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify norbeckd.service: exit ${rc}\n${out}${err}")
endif()
message(STATUS "systemd-analyze verify: norbeckd.service is clean")
