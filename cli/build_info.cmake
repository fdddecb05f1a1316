# Writes OUTPUT with the commit the program is built from (git describe --always --dirty),
# rewriting it only when the commit changed so that an unchanged build relinks nothing.
execute_process(COMMAND git -C ${SOURCE_DIR} describe --always --dirty --abbrev=40
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
string(CONCAT text "// Generated at build time.\n#include \"cli/build_info.h\"\n"
       "const char* const qt::cli::kGitCommit = \"${commit}\";\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUTPUT} "${text}")
endif()
