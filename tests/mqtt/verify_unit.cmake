# Checks the norbeck-mqtt unit with systemd-analyze verify.  The unit names
# the installed program; the copy checked here names the one just built, so
# that verify can see that it exists and is executable, and its man page is
# the one in the source tree.  Any output (a warning included) fails the
# test.
file(READ ${UNIT} text)
string(REGEX REPLACE "ExecStart=[^ \n]+" "ExecStart=${PROGRAM}" text "${text}")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/norbeck-mqtt.service "${text}")
file(COPY ${MANPAGE} DESTINATION ${WORK}/man/man8)
set(ENV{MANPATH} ${WORK}/man)
execute_process(COMMAND ${ANALYZE} verify ${WORK}/norbeck-mqtt.service
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify norbeck-mqtt.service: exit ${rc}\n${out}${err}")
endif()
message(STATUS "systemd-analyze verify: norbeck-mqtt.service is clean")

# The sandbox it is meant to run in, and a user of its own.
foreach(line "Type=notify" "Restart=always" "User=norbeck-mqtt" "SupplementaryGroups=norbeck dialout"
             "ProtectSystem=strict" "NoNewPrivileges=yes" "CapabilityBoundingSet="
             "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6" "SystemCallFilter=@system-service"
             "After=network-online.target norbeckd.service")
  string(REGEX MATCH "\n${line}[^\n]*\n" found "${text}")
  if(NOT found)
    message(FATAL_ERROR "norbeck-mqtt.service lacks the line ${line}")
  endif()
endforeach()
# The password is never on the command line.
string(REGEX MATCH "\nExecStart=[^\n]*(pass|Pass)" password_arg "${text}")
if(password_arg)
  message(FATAL_ERROR "norbeck-mqtt.service: ExecStart carries a password")
endif()
