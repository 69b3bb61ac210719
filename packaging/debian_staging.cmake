# CPack pre-build script: makes the staged files what Debian ships, after the install
# into the staging tree and before the packages are built (`cmake --install` is not
# affected):
#   - the manual pages and the changelogs compressed with `gzip -9n` (no name or time
#     stamp in the header, so the packages are the same on every build);
#   - the sections that dh_strip removes taken out of every ELF file and static library
#     (.comment and .note; debug sections of the archives);
#   - the pkg-config file naming the package's prefix, /usr, instead of finding it from
#     its own place;
#   - every folder 0755, as Debian ships them: the install makes them with the mode
#     that the builder's umask leaves (0700 under 077, 0777 under 000), and the package
#     would carry it.
# A package made of components is staged in a directory for each, hence the searches
# at any depth.

function(quorvan_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${failed}): ${command}")
  endif()
endfunction()

find_program(quorvan_gzip gzip)
if(NOT quorvan_gzip)
  message(FATAL_ERROR "gzip not found: the manual pages and changelogs cannot be compressed")
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
set(to_compress ${staged})
list(FILTER to_compress INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$|/share/doc/[^/]+/changelog\\.Debian$")
foreach(file IN LISTS to_compress)
  quorvan_run(${quorvan_gzip} -9nf "${file}")
endforeach()

if(NOT CPACK_QUORVAN_STRIP)
  message(FATAL_ERROR "no strip program was found at configure time")
endif()
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}" OR NOT EXISTS "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 8 HEX)
  if(magic MATCHES "^7f454c46")
    quorvan_run(${CPACK_QUORVAN_STRIP} --remove-section=.comment --remove-section=.note "${file}")
  elseif(magic STREQUAL "213c617263683e0a")
    quorvan_run(${CPACK_QUORVAN_STRIP} --strip-debug --remove-section=.comment --remove-section=.note
                --enable-deterministic-archives "${file}")
  endif()
endforeach()

if(NOT CPACK_PACKAGING_INSTALL_PREFIX)
  message(FATAL_ERROR "CPACK_PACKAGING_INSTALL_PREFIX is not set")
endif()
set(pc_files ${staged})
list(FILTER pc_files INCLUDE REGEX "/pkgconfig/[^/]+\\.pc$")
foreach(pc IN LISTS pc_files)
  file(READ "${pc}" text)
  string(REGEX REPLACE "(^|\n)prefix=[^\n]*" "\\1prefix=${CPACK_PACKAGING_INSTALL_PREFIX}" text "${text}")
  file(WRITE "${pc}" "${text}")
endforeach()

file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                       WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
