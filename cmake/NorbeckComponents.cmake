# Optional components: each one is built when what it needs is found, left
# out otherwise, and required when asked for by name.
#
#   NORBECK_BUILD_<NAME>=AUTO  (the default) built when its dependencies are
#                              found, else left out with a note
#   NORBECK_BUILD_<NAME>=ON    required: a missing dependency stops configure
#                              with the Debian package that brings it
#   NORBECK_BUILD_<NAME>=OFF   not built
#
# norbeck_component_option(NAME "what it is" [DEFAULT AUTO|ON|OFF]) declares
# the cache entry; norbeck_component_resolve(NAME "label" [MISSING pkg...]
# [UNAVAILABLE "why"]) decides it, sets NORBECK_WITH_<NAME> (ON or OFF) in
# the caller's scope and records the line for norbeck_component_summary().
include_guard(GLOBAL)

# The value of a component's cache entry as AUTO, ON or OFF (ON also for
# TRUE, YES, 1...; OFF also for FALSE, NO, 0...).
function(norbeck_component_mode name out)
  set(value "${NORBECK_BUILD_${name}}")
  string(TOUPPER "${value}" upper)
  if(upper STREQUAL "AUTO" OR upper STREQUAL "")
    set(${out} AUTO PARENT_SCOPE)
  elseif(value)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

function(norbeck_component_option name help)
  cmake_parse_arguments(arg "" "DEFAULT" "" ${ARGN})
  if(NOT arg_DEFAULT)
    set(arg_DEFAULT AUTO)
  endif()
  set(NORBECK_BUILD_${name} ${arg_DEFAULT} CACHE STRING
      "${help} (AUTO: when its dependencies are found; ON: required; OFF: not built)")
  set_property(CACHE NORBECK_BUILD_${name} PROPERTY STRINGS AUTO ON OFF)
  set_property(GLOBAL APPEND PROPERTY NORBECK_COMPONENTS ${name})
endfunction()

# Whether the component is wanted at all (AUTO or ON): the caller looks for
# its dependencies only then.
function(norbeck_component_wanted name out)
  norbeck_component_mode(${name} mode)
  if(mode STREQUAL "OFF")
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(norbeck_component_resolve name label)
  cmake_parse_arguments(arg "" "UNAVAILABLE" "MISSING" ${ARGN})
  norbeck_component_mode(${name} mode)
  if(arg_MISSING)
    list(REMOVE_DUPLICATES arg_MISSING)
    list(JOIN arg_MISSING " " packages)
  endif()
  if(mode STREQUAL "OFF")
    set(result OFF)
    set(line "  left out   ${label}: NORBECK_BUILD_${name}=OFF")
  elseif(arg_UNAVAILABLE)
    if(mode STREQUAL "ON")
      message(FATAL_ERROR "NORBECK_BUILD_${name}=ON asks for ${label}, but ${arg_UNAVAILABLE}. "
        "Configure with -DNORBECK_BUILD_${name}=OFF (or AUTO).")
    endif()
    set(result OFF)
    set(line "  left out   ${label}: ${arg_UNAVAILABLE}")
  elseif(arg_MISSING)
    if(mode STREQUAL "ON")
      message(FATAL_ERROR "NORBECK_BUILD_${name}=ON asks for ${label}, but what it needs was not found: "
        "install ${packages} (apt-get install ${packages}), or configure with "
        "-DNORBECK_BUILD_${name}=OFF (or AUTO to leave it out when missing).")
    endif()
    set(result OFF)
    set(line "  left out   ${label}: needs ${packages}")
  else()
    set(result ON)
    set(line "  built      ${label}")
  endif()
  set(NORBECK_WITH_${name} ${result} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY NORBECK_COMPONENT_LINES "${line}")
endfunction()

# One summary at the end of configure: what is built, what is left out and
# the Debian packages that would bring it in.
function(norbeck_component_summary)
  get_property(lines GLOBAL PROPERTY NORBECK_COMPONENT_LINES)
  set(built "")
  set(left "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  built")
      string(APPEND built "${line}\n")
    else()
      string(APPEND left "${line}\n")
    endif()
  endforeach()
  set(text "Norbeck components (NORBECK_BUILD_<NAME>=AUTO|ON|OFF):\n  built      the library (libNorbeck)\n")
  if(NOT WIN32)
    string(APPEND text "  built      the simulator (norbeck-mcu-sim)\n")
  endif()
  string(APPEND text "${built}${left}")
  message(STATUS "${text}")
endfunction()
