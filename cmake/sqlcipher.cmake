# The SQLCipher 4 amalgamation, brought by scripts/setup into the deps cache, built as a static library.
set(TOVREL_SQLCIPHER_DIR "${TOVREL_DEPS_DIR}/sqlcipher-amalgamation")
if(NOT EXISTS "${TOVREL_SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation not found in ${TOVREL_SQLCIPHER_DIR}: run scripts/setup first")
endif()
add_library(sqlcipher STATIC "${TOVREL_SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(sqlcipher SYSTEM PUBLIC "${TOVREL_SQLCIPHER_DIR}")
target_compile_definitions(sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_ENABLE_FTS5 SQLITE_TEMP_STORE=2
          SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
          SQLITE_THREADSAFE=1 HAVE_STDINT_H=1 _GNU_SOURCE
          SQLCIPHER_OMIT_DEFAULT_LOGGING)
target_compile_options(sqlcipher PRIVATE -w)
set_target_properties(sqlcipher PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
