# Install rules and the Windows packages, included by the top-level CMakeLists.txt in
# place of install.cmake when the target is Windows.  One `cpack` makes both:
#   quorvan-<version>-win64.zip   to unpack anywhere: bin/quorvan.exe, README.md,
#                                 LICENSE.txt, the manual as quorvan.html, FORMAT.md
#   quorvan-<version>-win64.exe   an NSIS installer of the same files into
#                                 Program Files\quorvan, which puts its bin folder on the
#                                 PATH (for all users) and leaves an uninstaller that
#                                 takes both away again
# makensis comes from Debian's nsis; CPack's NSIS generator runs it on Linux as well.
# The library is for C++ programs built with the same compiler: it is not packaged here.

install(TARGETS quorvan RUNTIME DESTINATION bin COMPONENT program)
install(FILES README.md docs/FORMAT.md DESTINATION . COMPONENT program)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT program)

# The manual page, for a system without man: HTML from mandoc, or else plain text from
# groff, made at build time from docs/quorvan.1.
find_program(QUORVAN_MANDOC mandoc)
find_program(QUORVAN_GROFF groff)
if(QUORVAN_MANDOC)
  set(quorvan_manual ${PROJECT_BINARY_DIR}/packaging/quorvan.html)
  set(quorvan_render_manual ${QUORVAN_MANDOC} -T html ${PROJECT_SOURCE_DIR}/docs/quorvan.1)
elseif(QUORVAN_GROFF)
  set(quorvan_manual ${PROJECT_BINARY_DIR}/packaging/quorvan.txt)
  set(quorvan_render_manual ${QUORVAN_GROFF} -man -Tutf8 -P-cbou ${PROJECT_SOURCE_DIR}/docs/quorvan.1)
else()
  message(FATAL_ERROR "the Windows packages hold the manual: install mandoc or groff-base")
endif()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${quorvan_manual}
                   COMMAND ${quorvan_render_manual} > ${quorvan_manual}
                   DEPENDS ${PROJECT_SOURCE_DIR}/docs/quorvan.1
                   COMMENT "Rendering the manual page for the Windows packages")
add_custom_target(quorvan_manual ALL DEPENDS ${quorvan_manual})
install(FILES ${quorvan_manual} DESTINATION . COMPONENT program)

set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_PACKAGE_NAME quorvan)
set(CPACK_PACKAGE_VENDOR quorvan)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Whole-file encryption with the Quorvan block cipher")
# quorvan-<version>-win64 (CPack names the system win64 for a 64-bit Windows target).
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY quorvan)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY quorvan)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_NSIS_PACKAGE_NAME quorvan)
# A 64-bit installer for a 64-bit program: NSIS's default stub is a 32-bit one, which sees
# the registry and Program Files through Windows' 32-bit views (and needs a 32-bit wine).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_DISPLAY_NAME "quorvan ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
# An installer run over an older one removes it first, so the PATH holds one entry.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# The options page offers the PATH for all users, for the current user, or not at all;
# its default is not at all.  A console program is meant to be on the PATH, and a silent
# install (/S) shows no page, so there the choice is all users: the install goes into
# Program Files, which needs an administrator already.  The page's answers are read back
# from its file after these commands, and kept for the uninstaller, which takes the
# entry away again.
set(CPACK_NSIS_MODIFY_PATH ON)
string(CONCAT CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS
       "IfSilent 0 quorvan_path_chosen\n"
       "  !insertmacro MUI_INSTALLOPTIONS_WRITE \"NSIS.InstallOptions.ini\" \"Field 2\" \"State\" \"0\"\n"
       "  !insertmacro MUI_INSTALLOPTIONS_WRITE \"NSIS.InstallOptions.ini\" \"Field 3\" \"State\" \"1\"\n"
       "  !insertmacro MUI_INSTALLOPTIONS_WRITE \"NSIS.InstallOptions.ini\" \"Field 4\" \"State\" \"0\"\n"
       "quorvan_path_chosen:\n")
# The NSIS commands above hold quotes, which reach CPack's configuration only escaped.
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
