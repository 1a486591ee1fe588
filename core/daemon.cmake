add_executable(zorian-api-com ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_compile_options(zorian-api-com PRIVATE ${ZORIAN_WARNINGS})
target_link_libraries(zorian-api-com PRIVATE zorian_skip_gnutls_init zorian_daemon zorian_process)
# The functions a fresh start runs, first and together in the program, in the
# order of core/startup-order.txt (bench/startup-order writes it): an idle
# core then keeps about a megabyte of its code resident instead of nearly all
# of it. Names that no longer exist are skipped; new start-up code stays
# where it is until the list is written again. lld only.
if(ZORIAN_LINKER_LLD)
  set(startup_order ${CMAKE_CURRENT_SOURCE_DIR}/startup-order.txt)
  target_link_options(zorian-api-com PRIVATE
    "LINKER:--symbol-ordering-file=${startup_order}" "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET zorian-api-com APPEND PROPERTY LINK_DEPENDS ${startup_order})
endif()
install(TARGETS zorian-api-com DESTINATION bin)
