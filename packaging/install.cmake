# Install rules and the Debian packages, included by the top-level CMakeLists.txt once
# every target is defined.
#
# Two components, and a Debian package for each from one `cpack -G DEB`:
#   program      quorvan: bin/quorvan, its manual page, docs/FORMAT.md
#   development  libquorvan-dev: include/quorvan/quorvan.h and sizes.h, LIBDIR/libquorvan.a, the
#                CMake package configuration (LIBDIR/cmake/quorvan) and
#                LIBDIR/pkgconfig/quorvan.pc
# `cmake --install` without a component installs both.  Each package carries its
# copyright file and Debian changelog under share/doc/<package>/, and its lintian
# overrides; the packages hold the manual page and the changelogs compressed, as Debian
# ships them (packaging/debian_staging.cmake).

# Debian keeps libraries, and their pkg-config files, in the multiarch directory
# (lib/x86_64-linux-gnu), where pkg-config looks for the target's files in a cross build;
# GNUInstallDirs chooses it for the prefix /usr alone, so the package would not get it.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVAN_PACKAGE_MAINTAINER "quorvan maintainers <maintainers@quorvan.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")
set(quorvan_debian_release 1)
set(quorvan_dev_package libquorvan-dev)

# The changelog's newest entry names the version being packaged: the two move together.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog quorvan_changelog_head LIMIT_COUNT 1)
set(quorvan_debian_version "${PROJECT_VERSION}-${quorvan_debian_release}")
if(NOT quorvan_changelog_head MATCHES "^quorvan \\(${quorvan_debian_version}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${quorvan_changelog_head}\", "
                      "not an entry for version ${quorvan_debian_version}")
endif()

# The program.
install(TARGETS quorvan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES docs/quorvan.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES docs/FORMAT.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvan COMPONENT program)

# The copyright file, in Debian's machine-readable form, made from LICENSE so that the
# two never differ: its holder line, then the licence text as an indented field.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE quorvan_license_lines)
set(quorvan_copyright "")
set(quorvan_license_text "")
foreach(line IN LISTS quorvan_license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(quorvan_copyright "${CMAKE_MATCH_1}")
  elseif(quorvan_copyright)
    # After the holder line comes the licence itself; an empty line is written " .".
    if(line STREQUAL "")
      set(line ".")
    endif()
    string(APPEND quorvan_license_text " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n|\n$" "" quorvan_license_text "${quorvan_license_text}")
if(NOT quorvan_copyright)
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)

foreach(package_and_component IN ITEMS "quorvan;program" "${quorvan_dev_package};development")
  list(GET package_and_component 0 package)
  list(GET package_and_component 1 component)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/changelog RENAME changelog.Debian
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides RENAME ${package}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endforeach()

# The library.  quorvan_library links the static layers beneath it privately, so its own
# archive would leave a consumer with undefined symbols.  The installed libquorvan.a is
# built instead from the object files of quorvan_library and of every project library it
# reaches through its link dependencies, found by walking them here, so that it follows
# whatever layers the library comes to stand on.  What lies outside the project (Threads)
# becomes a dependency of the imported target and of the pkg-config file.
function(quorvan_link_closure target objects_var externals_var)
  set(pending ${target})
  set(seen "")
  set(objects "")
  set(externals "")
  while(pending)
    list(POP_FRONT pending item)
    # A private dependency of a static library is still linked: $<LINK_ONLY:x> counts as x.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    # ::@(directory) marks where a target_link_libraries call stood; not a dependency.
    if(item MATCHES "^::@" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${item}")
    if(TARGET "${item}")
      get_target_property(aliased "${item}" ALIASED_TARGET)
      if(aliased)
        list(APPEND pending "${aliased}")
        continue()
      endif()
      get_target_property(imported "${item}" IMPORTED)
      get_target_property(type "${item}" TYPE)
      if(imported)
        list(APPEND externals "${item}")
        continue()
      elseif(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
        list(APPEND objects "$<TARGET_OBJECTS:${item}>")
        get_target_property(dependencies "${item}" LINK_LIBRARIES)
        if(dependencies)
          list(APPEND pending ${dependencies})
        endif()
      elseif(NOT type STREQUAL "INTERFACE_LIBRARY")
        message(FATAL_ERROR "libquorvan.a cannot take in ${item}, a ${type}")
      endif()
      get_target_property(dependencies "${item}" INTERFACE_LINK_LIBRARIES)
      if(dependencies)
        list(APPEND pending ${dependencies})
      endif()
    elseif(item MATCHES "\\$<")
      message(FATAL_ERROR "libquorvan.a cannot resolve the link item ${item}")
    else()
      list(APPEND externals "${item}")
    endif()
  endwhile()
  set(${objects_var} "${objects}" PARENT_SCOPE)
  set(${externals_var} "${externals}" PARENT_SCOPE)
endfunction()
quorvan_link_closure(quorvan_library quorvan_library_objects quorvan_library_externals)

add_library(quorvan_installed_library STATIC ${quorvan_library_objects})
set_target_properties(quorvan_installed_library PROPERTIES
  OUTPUT_NAME quorvan
  EXPORT_NAME quorvan
  LINKER_LANGUAGE CXX
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
target_include_directories(quorvan_installed_library INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The public header uses std::span.
target_compile_features(quorvan_installed_library INTERFACE cxx_std_20)
target_link_libraries(quorvan_installed_library INTERFACE ${quorvan_library_externals})

# The consumer's view of each outside dependency: a find_dependency() for the CMake
# package, link flags for pkg-config.
set(quorvan_find_dependencies "")
set(quorvan_pc_libs "")
foreach(external IN LISTS quorvan_library_externals)
  if(external STREQUAL "Threads::Threads")
    string(APPEND quorvan_find_dependencies "find_dependency(Threads)\n")
    # Empty where the C library has the threads itself (glibc 2.34 and later).
    if(CMAKE_THREAD_LIBS_INIT)
      string(APPEND quorvan_pc_libs " ${CMAKE_THREAD_LIBS_INIT}")
    endif()
  elseif(TARGET "${external}")
    message(FATAL_ERROR "libquorvan.a needs ${external}: name its package in packaging/install.cmake")
  elseif(external MATCHES "^-")
    string(APPEND quorvan_pc_libs " ${external}")
  else()
    string(APPEND quorvan_pc_libs " -l${external}")
  endif()
endforeach()

set(quorvan_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quorvan)
install(TARGETS quorvan_installed_library EXPORT quorvanTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/quorvan/quorvan.h include/quorvan/sizes.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvan COMPONENT development)
install(EXPORT quorvanTargets NAMESPACE quorvan:: DESTINATION ${quorvan_cmake_dir}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorvanConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/packaging/quorvanConfig.cmake
                              INSTALL_DESTINATION ${quorvan_cmake_dir})
# Before 1.0 a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/quorvanConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/quorvanConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/quorvanConfigVersion.cmake
        DESTINATION ${quorvan_cmake_dir} COMPONENT development)

# The pkg-config file finds its prefix from its own place, so that one file serves every
# install prefix; the Debian package names /usr instead (packaging/debian_staging.cmake).
foreach(dir IN ITEMS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} must be relative to the install prefix for quorvan.pc")
  endif()
endforeach()
file(RELATIVE_PATH quorvan_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" quorvan_pc_to_prefix "${quorvan_pc_to_prefix}")
set(quorvan_pc_prefix "\${pcfiledir}/${quorvan_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvan.pc.in ${PROJECT_BINARY_DIR}/packaging/quorvan.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/quorvan.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The Debian packages.
set(CPACK_PACKAGE_NAME quorvan)
set(CPACK_PACKAGE_VENDOR "quorvan")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVAN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${quorvan_debian_release})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program development)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME quorvan)
# The first line of each description is that package's synopsis; an empty
# CPACK_PACKAGE_DESCRIPTION_SUMMARY keeps CPack from putting one synopsis before both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
string(CONCAT CPACK_DEBIAN_PROGRAM_DESCRIPTION
       "encrypt and decrypt whole files with the Quorvan block cipher\n"
       "quorvan encrypts a file into another file, and decrypts it back byte for\n"
       "byte, with the Quorvan block cipher (256-bit blocks, a 160-bit key typed at\n"
       "a prompt) in CBC mode.  Every encryption takes a fresh IV from state files\n"
       "in the current directory.  There is no integrity check and no key check.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${quorvan_dev_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
       "Quorvan block cipher file format library - development files\n"
       "libquorvan encrypts and decrypts in the file format of the quorvan program,\n"
       "between buffers or C++ streams, under a key and IV that the caller supplies.\n"
       "This package holds the static library, its C++20 header quorvan/quorvan.h\n"
       "(with quorvan/sizes.h, which it includes),\n"
       "a CMake package configuration (find_package(quorvan), target quorvan::quorvan)\n"
       "and a pkg-config file (quorvan).")
# dpkg-shlibdeps (dpkg-dev) computes the program's Depends from the binary; without it
# the libraries a g++ 12 build links against are named by hand.  The development package
# holds no shared object and depends on nothing.
find_program(QUORVAN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUORVAN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
endif()

# Read by the staging script.
set(CPACK_QUORVAN_STRIP "${CMAKE_STRIP}")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_staging.cmake)
include(CPack)
