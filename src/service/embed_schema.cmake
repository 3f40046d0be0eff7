# Writes a C++ source holding the text of each schema/<dialect>.sql file, so
# that the library creates the event store without reading files at run time.
# Invoked with -DSCHEMA_DIR=<dir> -DOUT=<file> -DDIALECTS=<a,b,...>.
string(REPLACE "," ";" DIALECTS "${DIALECTS}")
set(body "// Generated from schema/*.sql by embed_schema.cmake. Do not edit.\n")
string(APPEND body "#include <string_view>\n\nnamespace qoro {\n\n")
string(APPEND body "std::string_view EmbeddedSchemaText(std::string_view dialect) {\n")
foreach(dialect ${DIALECTS})
  file(READ ${SCHEMA_DIR}/${dialect}.sql text)
  string(APPEND body "  if (dialect == \"${dialect}\") {\n    return R\"QORO_SQL(${text})QORO_SQL\";\n  }\n")
endforeach()
string(APPEND body "  return {};\n}\n\n}  // namespace qoro\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
