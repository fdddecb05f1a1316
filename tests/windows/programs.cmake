# Windows test programs (cross build), collected in bin/ with the DLLs they load; scripts/
# build-windows.sh copies bin/ to OUTDIR/tests.
set(bin ${CMAKE_CURRENT_BINARY_DIR}/bin)

# The C caller of tests/runtime, linked against quintarel.dll through quintarel.lib.
add_executable(windows_c_caller ${PROJECT_SOURCE_DIR}/tests/runtime/c_caller.c)
target_link_libraries(windows_c_caller PRIVATE quintarel)
set_target_properties(windows_c_caller PROPERTIES OUTPUT_NAME c_caller RUNTIME_OUTPUT_DIRECTORY ${bin}
                      C_STANDARD 99 C_STANDARD_REQUIRED ON)
add_custom_command(TARGET windows_c_caller POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:quintarel> ${bin}/
                   VERBATIM)
