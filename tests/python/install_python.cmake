# The component "python" as installed: every module of python/norbeck and the
# distribution's metadata land in the prefix's site-packages, and the package
# imports from there (not from the source tree) with the project's version.
# Arguments: BUILD_DIR, WORK_DIR, SOURCE_DIR, PYTHON, LIBRARY, VERSION.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component python --prefix ${WORK_DIR}/prefix
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install --component python failed: ${rc}")
endif()
set(site ${WORK_DIR}/prefix/lib/python3/site-packages)
file(GLOB sources RELATIVE ${SOURCE_DIR}/python/norbeck ${SOURCE_DIR}/python/norbeck/*.py)
foreach(f ${sources} py.typed)
  if(NOT EXISTS ${site}/norbeck/${f})
    message(FATAL_ERROR "not installed: ${site}/norbeck/${f}")
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${site} NORBECK_LIBRARY=${LIBRARY} PYTHONDONTWRITEBYTECODE=1
          ${PYTHON} -c "import importlib.metadata as m, norbeck; print(norbeck.__file__); print(m.version('norbeck')); print(norbeck.library_version())"
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed package does not import: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
list(GET lines 0 file)
list(GET lines 1 version)
if(NOT file STREQUAL "${site}/norbeck/__init__.py")
  message(FATAL_ERROR "imported ${file}, not the installed package")
endif()
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "installed metadata says version ${version}, the project ${VERSION}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
