# Runs the code-point digest program with ICU's full data table (FULL) and with the empty one
# (EMPTY), and fails unless both print the same non-empty digests.
foreach(variant IN ITEMS FULL EMPTY)
  execute_process(COMMAND "${${variant}}" OUTPUT_VARIABLE output_${variant} RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR output_${variant} STREQUAL "")
    message(FATAL_ERROR "${${variant}} failed (${status}):\n${output_${variant}}")
  endif()
endforeach()
message(STATUS "full data table:\n${output_FULL}")
if(NOT output_FULL STREQUAL output_EMPTY)
  message(FATAL_ERROR "with the empty data table the answers differ:\n${output_EMPTY}")
endif()
