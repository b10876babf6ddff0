# The norbeckd unit's own checks, after systemd-analyze verify
# (tests/support/verify_unit.cmake; the unit's text is in `text`).

# The sandbox the service is meant to run in (verify does not require any).
norbeck_require_unit_lines("${text}" "Type=notify" "Restart=always" "User=norbeck"
  "SupplementaryGroups=dialout" "RuntimeDirectory=norbeck" "StateDirectory=norbeck"
  "ProtectSystem=strict" "PrivateNetwork=yes" "RestrictAddressFamilies=AF_UNIX"
  "NoNewPrivileges=yes" "CapabilityBoundingSet=" "SystemCallFilter=@system-service" "WatchdogSec=")
string(REGEX MATCH "\nCapabilityBoundingSet=\n" empty_caps "${text}")
if(NOT empty_caps)
  message(FATAL_ERROR "norbeckd.service: CapabilityBoundingSet= must be empty")
endif()
