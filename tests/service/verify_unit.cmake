# Checks the norbeckd unit with systemd-analyze verify.  The unit names the
# installed program; the copy checked here names the one just built, so that
# verify can see that it exists and is executable, and its man page is the
# one in the source tree.  Any output (a warning
# included) fails the test.
file(READ ${UNIT} text)
string(REGEX REPLACE "ExecStart=[^ \n]+" "ExecStart=${NORBECKD}" text "${text}")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/norbeckd.service "${text}")
# Documentation=man:norbeckd(8): verify looks the page up; here it is the
# page of the source tree.
file(COPY ${MANPAGE} DESTINATION ${WORK}/man/man8)
if(MANPAGE5)
  file(COPY ${MANPAGE5} DESTINATION ${WORK}/man/man5)
endif()
set(ENV{MANPATH} ${WORK}/man)
execute_process(COMMAND ${ANALYZE} verify ${WORK}/norbeckd.service
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify norbeckd.service: exit ${rc}\n${out}${err}")
endif()
message(STATUS "systemd-analyze verify: norbeckd.service is clean")

# The sandbox the service is meant to run in (verify does not require any).
foreach(line "Type=notify" "Restart=always" "User=norbeck" "SupplementaryGroups=dialout"
             "RuntimeDirectory=norbeck" "StateDirectory=norbeck" "ProtectSystem=strict" "PrivateNetwork=yes"
             "RestrictAddressFamilies=AF_UNIX" "NoNewPrivileges=yes" "CapabilityBoundingSet="
             "SystemCallFilter=@system-service" "WatchdogSec=")
  string(REGEX MATCH "\n${line}[^\n]*\n" found "${text}")
  if(NOT found)
    message(FATAL_ERROR "norbeckd.service lacks the line ${line}")
  endif()
endforeach()
string(REGEX MATCH "\nCapabilityBoundingSet=\n" empty_caps "${text}")
if(NOT empty_caps)
  message(FATAL_ERROR "norbeckd.service: CapabilityBoundingSet= must be empty")
endif()
