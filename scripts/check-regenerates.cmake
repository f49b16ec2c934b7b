# Runs a generator script to a scratch file and fails unless the result equals
# the committed file byte for byte (a hand edit of the generated file, or a
# generator change whose output was not committed).
#
#   cmake -DPYTHON=python3 -DGENERATOR=script.py -DCOMMITTED=file -DSCRATCH=file -P check-regenerates.cmake
foreach(var PYTHON GENERATOR COMMITTED SCRATCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check-regenerates.cmake needs -D${var}=...")
  endif()
endforeach()
file(REMOVE ${SCRATCH})
execute_process(COMMAND ${PYTHON} ${GENERATOR} ${SCRATCH} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed (${status})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${COMMITTED} ${SCRATCH} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} differs from what ${GENERATOR} writes now (kept in ${SCRATCH}): "
                      "regenerate it with python3 ${GENERATOR} and commit the result")
endif()
message(STATUS "${COMMITTED} regenerates byte for byte")
