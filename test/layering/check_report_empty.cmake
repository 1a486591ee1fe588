# cmake -DREPORT=<file> -P check_report_empty.cmake
# Fails, printing the report, when the file holds anything.
if(NOT EXISTS ${REPORT})
  message(FATAL_ERROR "no report ${REPORT}")
endif()
file(READ ${REPORT} text)
if(NOT text STREQUAL "")
  message(FATAL_ERROR "${text}")
endif()
