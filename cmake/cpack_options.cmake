# Read by cpack for each package it builds: the .deb's Depends line, from dpkg-shlibdeps (which
# needs file to find the binaries it looks at) when both are installed, otherwise the kept list. A
# cross build's .deb takes the kept list too: dpkg-shlibdeps would look up the libraries of the
# machine that builds it, and Debian packs its cross libraries under other names
# (libc6-arm64-cross), while the program needs the same ones on its own CPU, which CI checks.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(diff_velk_shlibdeps dpkg-shlibdeps)
  find_program(diff_velk_file file)
  if(diff_velk_shlibdeps AND diff_velk_file AND NOT CPACK_DIFF_VELK_CROSS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DIFF_VELK_KEPT_DEPENDS}")
    if(NOT CPACK_DIFF_VELK_CROSS)
      message(NOTICE "CPackDeb: dpkg-shlibdeps or file is missing (on Debian: apt-get install dpkg-dev file), "
                     "so the .deb depends on the project's own list: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
    endif()
  endif()
endif()
