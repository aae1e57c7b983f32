# The SQLCipher 4 amalgamation, brought by scripts/setup into the deps cache, built as a static library.
set(TOVREL_SQLCIPHER_DIR "${TOVREL_DEPS_DIR}/sqlcipher-amalgamation")
if(NOT EXISTS "${TOVREL_SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation not found in ${TOVREL_SQLCIPHER_DIR}: run scripts/setup first")
endif()
# Two changes, made on a copy in the build tree. The first is to the page cache. A b-tree split
# that puts its new pages in order swaps two of them through a spare page number, the lock page
# (1 GiB into the file); the cache took that number as its highest key, and the next commit's
# truncation of the cache beyond the end of the database then walked the whole cache (16 000
# pages of a 64 MiB cache: about 1 ms under the writer's lock, on a quarter of the commits of a
# large vault). The spare number never holds a page once the swap is done, so it no longer
# raises the highest key.
set(TOVREL_SQLCIPHER_SOURCE "${CMAKE_BINARY_DIR}/sqlcipher/sqlite3.c")
file(READ "${TOVREL_SQLCIPHER_DIR}/sqlite3.c" _tovrel_sqlite_text)
# Replaces the text `old` of the copy by `new`; configure fails if the amalgamation no longer has
# it (a newer SQLCipher: the change must be reviewed, not silently dropped).
function(tovrel_sqlite_change what old new)
  string(FIND "${_tovrel_sqlite_text}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "SQLCipher amalgamation: ${what} is not where expected; review cmake/sqlcipher.cmake")
  endif()
  string(REPLACE "${old}" "${new}" changed "${_tovrel_sqlite_text}")
  set(_tovrel_sqlite_text "${changed}" PARENT_SCOPE)
endfunction()
set(_tovrel_rekey_old [=[
  pCache->apHash[hNew] = pPage;
  if( iNew>pCache->iMaxKey ){
    pCache->iMaxKey = iNew;
  }
]=])
set(_tovrel_rekey_new [=[
  pCache->apHash[hNew] = pPage;
  if( iNew>pCache->iMaxKey && iNew!=(unsigned int)(PENDING_BYTE/pCache->szPage)+1 ){
    pCache->iMaxKey = iNew;
  }
]=])
tovrel_sqlite_change("the page cache's rekey" "${_tovrel_rekey_old}" "${_tovrel_rekey_new}")
# A second change, to the log writer: a frame (its 24-byte header and its page) goes to the log in
# one write instead of two, for pages of up to 4 KiB (ours); larger pages are written as before.
# Each write is a system call of a few microseconds, and a capture writes about 25 frames under
# the writer's lock.
set(_tovrel_frame_old [=[
  walEncodeFrame(p->pWal, pPage->pgno, nTruncate, pData, aFrame);
  rc = walWriteToLog(p, aFrame, sizeof(aFrame), iOffset);
  if( rc ) return rc;
  /* Write the page data */
  rc = walWriteToLog(p, pData, p->szPage, iOffset+sizeof(aFrame));
  return rc;
]=])
set(_tovrel_frame_new [=[
  walEncodeFrame(p->pWal, pPage->pgno, nTruncate, pData, aFrame);
  if( p->szPage<=4096 ){
    u8 aWhole[WAL_FRAME_HDRSIZE+4096];
    memcpy(aWhole, aFrame, WAL_FRAME_HDRSIZE);
    memcpy(aWhole+WAL_FRAME_HDRSIZE, pData, p->szPage);
    return walWriteToLog(p, aWhole, WAL_FRAME_HDRSIZE+p->szPage, iOffset);
  }
  rc = walWriteToLog(p, aFrame, sizeof(aFrame), iOffset);
  if( rc ) return rc;
  /* Write the page data */
  rc = walWriteToLog(p, pData, p->szPage, iOffset+sizeof(aFrame));
  return rc;
]=])
tovrel_sqlite_change("the log's frame writer" "${_tovrel_frame_old}" "${_tovrel_frame_new}")
file(WRITE "${TOVREL_SQLCIPHER_SOURCE}.new" "${_tovrel_sqlite_text}")
configure_file("${TOVREL_SQLCIPHER_SOURCE}.new" "${TOVREL_SQLCIPHER_SOURCE}" COPYONLY)
file(REMOVE "${TOVREL_SQLCIPHER_SOURCE}.new")
unset(_tovrel_sqlite_text)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TOVREL_SQLCIPHER_DIR}/sqlite3.c")
# The compile options of both builds below, but for the initialisation that picks the provider.
function(tovrel_sqlcipher_library name source extra_init)
  add_library(${name} STATIC "${source}")
  target_include_directories(${name} SYSTEM PUBLIC "${TOVREL_SQLCIPHER_DIR}")
  target_compile_definitions(${name}
    PUBLIC SQLITE_HAS_CODEC
    PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_ENABLE_FTS5 SQLITE_TEMP_STORE=2
            SQLITE_EXTRA_INIT=${extra_init} SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
            SQLITE_THREADSAFE=1 HAVE_STDINT_H=1 _GNU_SOURCE
            SQLCIPHER_OMIT_DEFAULT_LOGGING)
  target_compile_options(${name} PRIVATE -w)
  set_target_properties(${name} PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${name} PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
endfunction()
# The library is built as one unit with our crypto provider (cmake/sqlcipher_provider.c), which
# includes the copy above and becomes SQLCipher's default provider at SQLite's initialisation.
tovrel_sqlcipher_library(sqlcipher "${CMAKE_CURRENT_LIST_DIR}/sqlcipher_provider.c" tovrel_sqlcipher_extra_init)
set_property(SOURCE "${CMAKE_CURRENT_LIST_DIR}/sqlcipher_provider.c" APPEND PROPERTY OBJECT_DEPENDS "${TOVREL_SQLCIPHER_SOURCE}")
target_compile_definitions(sqlcipher PRIVATE "TOVREL_SQLCIPHER_AMALGAMATION=\"${TOVREL_SQLCIPHER_SOURCE}\"")
# For the tests only: stock SQLCipher, the amalgamation as fetched with its own provider, which
# must read what ours writes and write what ours reads. A program links one of the two, never
# both (they define the same symbols).
if(TOVREL_BUILD_TESTS)
  tovrel_sqlcipher_library(sqlcipher-stock "${TOVREL_SQLCIPHER_DIR}/sqlite3.c" sqlcipher_extra_init)
endif()
