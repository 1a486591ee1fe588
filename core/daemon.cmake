add_executable(zorian-api-com ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_compile_options(zorian-api-com PRIVATE ${ZORIAN_WARNINGS})
target_link_libraries(zorian-api-com PRIVATE zorian_daemon zorian_process)
install(TARGETS zorian-api-com DESTINATION bin)
