# cmake -DPROGRAM=<file> -P check_lean_link.cmake
# Fails when the program loads libcurl, OpenSSL or the MariaDB client: the
# lean daemons (transceivers, display agent) must not carry them, each costs
# megabytes of resident memory on the board.
if(NOT PROGRAM)
  message(FATAL_ERROR "PROGRAM not set")
endif()
execute_process(COMMAND ldd ${PROGRAM}
  OUTPUT_VARIABLE libraries ERROR_VARIABLE problem RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed: ${problem}")
endif()
string(REGEX MATCHALL "lib(curl|crypto|ssl|mariadb|mysqlclient)[^ \t\n]*" heavy "${libraries}")
if(heavy)
  message(FATAL_ERROR "${PROGRAM} loads ${heavy}:\n${libraries}")
endif()
message(STATUS "${PROGRAM} loads:\n${libraries}")
