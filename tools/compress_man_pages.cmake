# CPack pre-build script: compresses the manual pages in the staging tree with
# `gzip -9n`, as Debian packages ship them (no name or time stamp in the header, so the
# package is the same on every build).  `cmake --install` leaves them uncompressed.
find_program(gzip_program gzip)
if(NOT gzip_program)
  message(WARNING "gzip not found: manual pages are packaged uncompressed")
  return()
endif()
file(GLOB_RECURSE pages LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man*/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND ${gzip_program} -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
