# Writes a C++ source holding the web console's files (src/service/console/),
# so that the library serves them without reading files at run time.
# Invoked with -DASSET_DIR=<dir> -DOUT=<file> -DASSETS=<a,b,...>.
string(REPLACE "," ";" ASSETS "${ASSETS}")
set(body "// Generated from src/service/console/ by embed_console.cmake. Do not edit.\n")
string(APPEND body "#include <string_view>\n\nnamespace qoro {\n\n")
string(APPEND body "std::string_view EmbeddedConsoleFile(std::string_view name) {\n")
foreach(asset ${ASSETS})
  file(READ ${ASSET_DIR}/${asset} text)
  string(FIND "${text}" ")QORO_ASSET\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${asset} holds the raw-string delimiter )QORO_ASSET\"")
  endif()
  string(APPEND body "  if (name == \"${asset}\") {\n    return R\"QORO_ASSET(${text})QORO_ASSET\";\n  }\n")
endforeach()
string(APPEND body "  return {};\n}\n\n}  // namespace qoro\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
