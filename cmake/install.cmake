# Install rules and the packages (.deb, .rpm, .tar.gz, the static program's tarball, the source
# tarball): the program, its manual page, the shell completions, the license and the changelog.
include(GNUInstallDirs)
set(package_contact "diff-velk developers <diff-velk@example.org>")

# Installed under the program's full name, so that it never shadows another diff on the PATH.
install(PROGRAMS $<TARGET_FILE:diff> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME diff-velk)
# A renamed program is not a target's install, so "cmake --install --strip" and cpack (which strips
# what it packs) would leave it as it is: strip it here when asked to.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\"
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/diff-velk\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
")

# The manual page carries the project's version in its footer. It and the changelog are installed
# compressed with no name or time in the gzip header, so that they are the same in every build.
configure_file(doc/diff-velk.1.in diff-velk.1 @ONLY)
add_custom_command(OUTPUT diff-velk.1.gz COMMAND gzip -9nc diff-velk.1 > diff-velk.1.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/diff-velk.1)
add_custom_command(OUTPUT changelog.gz COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/CHANGELOG.md > changelog.gz
                   DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md)
# Debian's own files: the copyright file in its machine-readable form, with the license's text
# taken from LICENSE, and a changelog of the package's versions.
file(READ LICENSE license_text)
string(REGEX REPLACE "\n+$" "" license_text "${license_text}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${license_text}")
set(copyright_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n+" "" license_text "${license_text}")
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REGEX REPLACE "\n" "\n " license_text "${license_text}")
configure_file(cmake/copyright.in copyright @ONLY)
configure_file(cmake/changelog.Debian.in changelog.Debian @ONLY)
add_custom_command(OUTPUT changelog.Debian.gz COMMAND gzip -9nc changelog.Debian > changelog.Debian.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/changelog.Debian)
add_custom_target(docs ALL DEPENDS diff-velk.1.gz changelog.gz changelog.Debian.gz)
# A build of the program alone can be installed and packed.
add_dependencies(diff docs)

install(FILES ${CMAKE_BINARY_DIR}/diff-velk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES completions/diff-velk.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME diff-velk)
install(FILES completions/diff-velk.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# Under /usr (the .deb, or a distribution's own build) Debian's zsh looks in vendor-completions and
# Debian wants its copyright and changelog files; under any other prefix zsh looks in
# site-functions. An .rpm installs under /usr too, but RPM distributions' zsh looks in
# site-functions, and they keep licenses in a folder of their own. The prefix is known only when
# installing, as cpack chooses its own; cpack's staging folder names the package's kind.
install(CODE "
  set(zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
  set(license_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  if(\"\$ENV{DESTDIR}\" MATCHES \"/_CPack_Packages/[^/]+/RPM/\")
    set(license_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/licenses/diff-velk\")
  elseif(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\" TYPE FILE FILES
         \"${CMAKE_BINARY_DIR}/copyright\" \"${CMAKE_BINARY_DIR}/changelog.Debian.gz\")
  endif()
  file(INSTALL DESTINATION \"\${license_dir}\" TYPE FILE FILES \"${CMAKE_SOURCE_DIR}/LICENSE\")
  file(INSTALL DESTINATION \"\${zsh_dir}\" TYPE FILE FILES \"${CMAKE_SOURCE_DIR}/completions/_diff-velk\")
")

# The list of the files an install wrote, which the uninstall target removes. CMake's own
# build/install_manifest.txt will not do: cpack rewrites it with the files of its staging installs.
# So the install's last step keeps its own copy of the list, with DESTDIR in front (CMake's list
# leaves it out), unless it is one of cpack's staging installs, which go under a _CPack_Packages
# folder. It is added when this folder's rules are all in, so that it comes after every other.
string(CONFIGURE [[
  if(NOT "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}" MATCHES "/_CPack_Packages/")
    list(TRANSFORM CMAKE_INSTALL_MANIFEST_FILES PREPEND "$ENV{DESTDIR}" OUTPUT_VARIABLE diff_velk_files)
    list(JOIN diff_velk_files "\n" diff_velk_files)
    file(WRITE "@CMAKE_BINARY_DIR@/install_manifest_diff-velk.txt" "${diff_velk_files}\n")
  endif()
]] keep_install_list @ONLY)
cmake_language(DEFER CALL install CODE "${keep_install_list}")
add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -D list=${CMAKE_BINARY_DIR}/install_manifest_diff-velk.txt
                                    -P ${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake VERBATIM)

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME diff-velk)
set(CPACK_PACKAGE_VENDOR "the diff-velk developers")
set(CPACK_PACKAGE_CONTACT "${package_contact}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME diff-velk-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
# A static program needs no library and runs on any Linux of its CPU: its one package is a tarball
# whose name, and one top folder, say so. A .deb or a plain .tar.gz of it would carry the normal
# build's file name with another program inside.
if(DIFF_STATIC)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME diff-velk-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-linux-static)
endif()
set(package_description "diff-velk compares two text files paragraph by paragraph, where a
paragraph is a run of lines closed by an empty line, and shows in two columns
where the first paragraph of one file turns up in the other. It comes with its
manual page and completions for bash, zsh and fish.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${package_description}")
# The .deb's Depends come from dpkg-shlibdeps where it and file are installed, otherwise from this
# list of what the program links (the C library and libgcc; the C++ library too, unless it is
# linked into it), which CI checks against what dpkg-shlibdeps finds. cmake/cpack_options.cmake
# chooses when cpack runs.
if(diff_static_runtime)
  set(CPACK_DIFF_VELK_KEPT_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 4.2)")
else()
  set(CPACK_DIFF_VELK_KEPT_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 5)")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_options.cmake)

# The .rpm (cpack -G RPM, which needs rpmbuild: on Debian, the package rpm). rpmbuild works out its
# requires from the program's libraries and symbol versions, as it does for any RPM distribution's
# own packages.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Text")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${package_description}")
# The package owns its files and its own folders, not the folders that the system, man and the
# shells own too, so that removing it leaves theirs alone.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/licenses /usr/share/bash-completion
    /usr/share/bash-completion/completions /usr/share/zsh /usr/share/zsh/site-functions
    /usr/share/fish /usr/share/fish/vendor_completions.d)
# rpmbuild's own steps after the install would strip and compress again, with the tools of the
# machine that builds it, what cpack has already made, and add build-id links under /usr/lib that
# no other package of the program has.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define __spec_install_post %{nil}\n%define _build_id_links none")

# A cross build's packages are for the CPU it builds for, where cpack would name the one that builds
# them; Debian names some CPUs its own way.
set(CPACK_DIFF_VELK_CROSS ${CMAKE_CROSSCOMPILING})
if(CMAKE_CROSSCOMPILING)
  set(debian_architecture ${CMAKE_SYSTEM_PROCESSOR})
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(debian_architecture arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(debian_architecture amd64)
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
endif()

# The source tarball (cpack --config CPackSourceConfig.cmake): the source tree under one top folder
# diff-velk-VERSION, without git's files and the build folders that .gitignore leaves out.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME diff-velk-${PROJECT_VERSION})
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" source_dir_regex "${CMAKE_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${source_dir_regex}/\\.git(/|$)" "^${source_dir_regex}/build[^/]*/")
# The values reach cpack as they are, the regular expressions' backslashes too.
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
