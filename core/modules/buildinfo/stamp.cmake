# Writes the build stamp source: run at build time, whenever something linked
# into the program has changed (see ostrel_build_stamp).
#   OUT    the file to write
#   STAMP  a fixed stamp (reproducible builds); empty: the current UTC time
if(STAMP STREQUAL "")
  string(TIMESTAMP STAMP "%Y%m%d%H%M%S" UTC)
endif()
file(WRITE "${OUT}.tmp" "// Generated at build time.\n#include \"core/modules/buildinfo/buildinfo.h\"\n\nnamespace ostrel::buildinfo {\nconst char* const kBuildStamp = \"${STAMP}\";\n}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
