# Third-party libraries, all from Debian packages (scripts/deps installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

# RapidJSON is header-only.
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(qoro_rapidjson INTERFACE)
target_include_directories(qoro_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})

# SOCI ships no CMake package on Debian: find its libraries by hand.
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
find_library(SOCI_CORE_LIB soci_core REQUIRED)
find_library(SOCI_SQLITE3_LIB soci_sqlite3 REQUIRED)
find_library(SOCI_MYSQL_LIB soci_mysql REQUIRED)
find_library(SOCI_FIREBIRD_LIB soci_firebird REQUIRED)
find_library(SOCI_ODBC_LIB soci_odbc REQUIRED)
find_library(SOCI_POSTGRESQL_LIB soci_postgresql REQUIRED)
find_library(PQ_LIB pq REQUIRED)
find_path(PQ_INCLUDE_DIR libpq-fe.h PATH_SUFFIXES postgresql REQUIRED)
find_library(SQLITE3_LIB sqlite3 REQUIRED)
find_library(MARIADB_LIB NAMES mariadb mysqlclient REQUIRED)
find_library(FBCLIENT_LIB fbclient REQUIRED)
find_library(ODBC_LIB odbc REQUIRED)
add_library(qoro_soci INTERFACE)
target_include_directories(qoro_soci SYSTEM INTERFACE
  ${SOCI_INCLUDE_DIR} /usr/include/mariadb /usr/include/firebird ${PQ_INCLUDE_DIR})
target_link_libraries(qoro_soci INTERFACE
  ${SOCI_SQLITE3_LIB} ${SOCI_MYSQL_LIB} ${SOCI_FIREBIRD_LIB} ${SOCI_ODBC_LIB}
  ${SOCI_POSTGRESQL_LIB} ${SOCI_CORE_LIB}
  ${SQLITE3_LIB} ${MARIADB_LIB} ${FBCLIENT_LIB} ${ODBC_LIB} ${PQ_LIB} ${CMAKE_DL_LIBS})

find_package(GTest)
find_package(benchmark)
