# cmake -DBUILD_DIR=... -DCONFIG=... -DWORK_DIR=... -DCONSUMER_SOURCE=...
#       -DGENERATOR=... -DC_COMPILER=... -DLIBDIR=... -DVERSION=...
#       -P install_consumer.cmake
# See CMakeLists.txt beside this file.
cmake_minimum_required(VERSION 3.21)
foreach(var BUILD_DIR CONFIG WORK_DIR CONSUMER_SOURCE GENERATOR C_COMPILER LIBDIR VERSION)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "install_consumer.cmake: -D${var}=... is missing")
  endif()
endforeach()

# run(<what> <command>...): runs the command, stops with its output on failure.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("installing ${BUILD_DIR} into ${prefix}" ${CMAKE_COMMAND} --install ${BUILD_DIR} --config ${CONFIG} --prefix ${prefix})
foreach(file include/Norbeck.h include/norbeck_version.h
             ${LIBDIR}/cmake/Norbeck/NorbeckConfig.cmake ${LIBDIR}/cmake/Norbeck/NorbeckConfigVersion.cmake
             ${LIBDIR}/cmake/Norbeck/NorbeckTargets.cmake ${LIBDIR}/pkgconfig/norbeck.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the installed tree has no ${file}")
  endif()
endforeach()

string(REGEX MATCH "^[0-9]+\\.[0-9]+" major_minor "${VERSION}")
set(pc_path ${prefix}/${LIBDIR}/pkgconfig)
foreach(way find_package pkg-config)
  set(build ${WORK_DIR}/consumer-${way})
  if(way STREQUAL "find_package")
    set(configure ${CMAKE_COMMAND} -DCMAKE_PREFIX_PATH=${prefix})
  else()
    # Only the installed tree's norbeck.pc, not the system's.
    set(configure ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_path} PKG_CONFIG_LIBDIR=${pc_path} ${CMAKE_COMMAND})
  endif()
  run("configuring the consumer (${way})" ${configure} -S ${CONSUMER_SOURCE} -B ${build}
    -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_BUILD_TYPE=Release
    -DNORBECK_FIND_BY=${way} -DNORBECK_VERSION=${VERSION})
  run("building the consumer (${way})" ${CMAKE_COMMAND} --build ${build} --config Release)
  find_program(program norbeck-consumer PATHS ${build} ${build}/Release NO_DEFAULT_PATH NO_CACHE REQUIRED)
  run("running the consumer (${way})" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${program})
  if(NOT run_output MATCHES "library ${major_minor}, header ${VERSION}")
    message(FATAL_ERROR "the consumer (${way}) printed: ${run_output}")
  endif()
  message(STATUS "${way}: ${run_output}")
endforeach()

# SameMajorVersion: a request for the next major version finds nothing.
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
math(EXPR next_major "${major} + 1")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK_DIR}/consumer-next-major
  -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
  -DNORBECK_FIND_BY=find_package -DNORBECK_VERSION=${next_major}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "NorbeckConfig.cmake, version: ${VERSION}")
  message(FATAL_ERROR "find_package(Norbeck ${next_major}) should have refused version ${VERSION}:\n${out}")
endif()
message(STATUS "find_package(Norbeck ${next_major}) refuses ${VERSION}")
