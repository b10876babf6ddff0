# The norbeck-mqtt unit's own checks, after systemd-analyze verify
# (tests/support/verify_unit.cmake; the unit's text is in `text`).

# The sandbox it is meant to run in, and a user of its own.
norbeck_require_unit_lines("${text}" "Type=notify" "Restart=always" "User=norbeck-mqtt"
  "SupplementaryGroups=norbeck dialout" "ProtectSystem=strict" "NoNewPrivileges=yes"
  "CapabilityBoundingSet=" "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"
  "SystemCallFilter=@system-service" "After=network-online.target norbeckd.service")
# The password is never on the command line.
string(REGEX MATCH "\nExecStart=[^\n]*(pass|Pass)" password_arg "${text}")
if(password_arg)
  message(FATAL_ERROR "norbeck-mqtt.service: ExecStart carries a password")
endif()
