# The release target's script: builds every release artifact into WORK_DIR/artifacts, each kind of
# build from its preset in CMakePresets.json (so that a release is built as CI builds and checks
# it) in a folder of its own under WORK_DIR, then the source tarball and SHA256SUMS over them all.
# Usage: cmake -D source_dir=DIR -D work_dir=DIR -D cpack=CPACK -P release.cmake
set(artifacts "${work_dir}/artifacts")
# Each kind: its preset, then its package generators (a static build's TGZ is its static tarball).
set(kinds "normal DEB RPM" "aarch64 DEB RPM" "static TGZ" "static-aarch64 TGZ")
# As many compile jobs as this process may use: nproc counts the cores that its affinity allows
# (taskset, a container's CPU set), where CMake counts the host's. CMAKE_BUILD_PARALLEL_LEVEL, when
# set, says how many.
execute_process(COMMAND nproc OUTPUT_VARIABLE jobs RESULT_VARIABLE nproc_status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT nproc_status EQUAL 0 OR NOT jobs MATCHES "^[1-9][0-9]*$")
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
endif()
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(jobs "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}")
endif()
message(STATUS "Release: ${jobs} compile jobs")

# Runs a command from the source folder; a failure ends the release.
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${source_dir}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Moves the packages that cpack left in $1 into the artifacts. No two artifacts may share a name:
# a second one would replace the first.
function(collect packages)
  file(GLOB built LIST_DIRECTORIES false "${packages}/*")
  foreach(package IN LISTS built)
    get_filename_component(name "${package}" NAME)
    if(EXISTS "${artifacts}/${name}")
      message(FATAL_ERROR "Two release artifacts are named ${name}")
    endif()
    file(RENAME "${package}" "${artifacts}/${name}")
  endforeach()
endfunction()

# What the release needs beyond the build's own tools, each with the Debian package that brings it:
# checked before anything is built, so that a missing one stops it at once and is named.
set(needed "rpmbuild rpm the .rpm packages"
           "aarch64-linux-gnu-g++ g++-aarch64-linux-gnu the aarch64 programs and their C and C++ libraries"
           "dpkg-shlibdeps dpkg-dev the .deb's Depends line"
           "file file the .deb's Depends line, with dpkg-shlibdeps")
set(missing_packages "")
foreach(need IN LISTS needed)
  separate_arguments(need)
  list(POP_FRONT need tool package)
  list(JOIN need " " purpose)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(NOTICE "Release: ${tool} is missing (Debian's package ${package}), for ${purpose}")
    list(APPEND missing_packages ${package})
  endif()
endforeach()
if(missing_packages)
  list(REMOVE_DUPLICATES missing_packages)
  list(JOIN missing_packages " " missing_packages)
  message(FATAL_ERROR "The release cannot be built without them. On Debian, install them as root "
                      "(or with sudo) and run the release again:\n  apt-get install ${missing_packages}")
endif()

file(REMOVE_RECURSE "${artifacts}")
file(MAKE_DIRECTORY "${artifacts}")
foreach(kind IN LISTS kinds)
  separate_arguments(kind)
  list(POP_FRONT kind preset)
  set(dir "${work_dir}/${preset}")
  message(STATUS "Release: ${preset}, in ${dir}")
  # The tests are not part of a release; cpack would build them first.
  run("${CMAKE_COMMAND}" --preset "${preset}" -B "${dir}" -DBUILD_TESTING=OFF)
  run("${CMAKE_COMMAND}" --build "${dir}" --parallel "${jobs}" --target diff)
  file(REMOVE_RECURSE "${dir}/packages")
  # Quoted, the generators stay one argument, the list that cpack takes.
  execute_process(COMMAND "${cpack}" --config "${dir}/CPackConfig.cmake" -B "${dir}/packages" -G "${kind}"
                  WORKING_DIRECTORY "${source_dir}" COMMAND_ERROR_IS_FATAL ANY)
  collect("${dir}/packages")
endforeach()

message(STATUS "Release: the source tarball")
file(REMOVE_RECURSE "${work_dir}/source")
run("${cpack}" --config "${work_dir}/CPackSourceConfig.cmake" -B "${work_dir}/source")
collect("${work_dir}/source")

# SHA256SUMS in sha256sum's own format, so that `sha256sum -c SHA256SUMS` checks them.
file(GLOB names LIST_DIRECTORIES false RELATIVE "${artifacts}" "${artifacts}/*")
list(SORT names)
set(sums "")
foreach(name IN LISTS names)
  file(SHA256 "${artifacts}/${name}" sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE "${artifacts}/SHA256SUMS" "${sums}")
message(STATUS "Release: ${artifacts}\n${sums}")
