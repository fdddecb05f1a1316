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

# The MEX test host: libmx.dll and libmex.dll under the names and with the functions the module
# imports (windows/*.def), and the host program that loads the module. The DLLs sit beside the
# program, where Windows looks for a loaded module's imports.
foreach(lib libmx libmex)
  string(SUBSTRING ${lib} 3 -1 stem)
  add_library(windows_${lib} SHARED ${stem}_stub.cpp ${PROJECT_SOURCE_DIR}/windows/${lib}.def)
  target_include_directories(windows_${lib} PRIVATE ${PROJECT_SOURCE_DIR}/windows/mex ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(windows_${lib} PROPERTIES OUTPUT_NAME ${lib} PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${bin})
endforeach()
target_link_libraries(windows_libmex PRIVATE windows_libmx)

add_executable(windows_mex_host mex_host.cpp)
target_include_directories(windows_mex_host PRIVATE ${PROJECT_SOURCE_DIR}/windows/mex ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(windows_mex_host PRIVATE windows_libmx windows_libmex quintarel)
set_target_properties(windows_mex_host PROPERTIES OUTPUT_NAME mex_host RUNTIME_OUTPUT_DIRECTORY ${bin})

# Several Windows threads calling quintarel.dll at once.
add_executable(windows_threads_caller threads_caller.c)
target_link_libraries(windows_threads_caller PRIVATE quintarel)
set_target_properties(windows_threads_caller PROPERTIES OUTPUT_NAME threads_caller RUNTIME_OUTPUT_DIRECTORY ${bin}
                      C_STANDARD 99 C_STANDARD_REQUIRED ON)
