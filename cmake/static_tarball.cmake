# Run by cpack after each package of a static build (-DDIFF_STATIC=ON): packs the .tar.gz's files
# again as NAME-static.tar.gz, whose one top folder is NAME-static too, so that the two never unpack
# over each other.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()
set(name "${CPACK_PACKAGE_FILE_NAME}-static")
set(tree "${CPACK_TOPLEVEL_DIRECTORY}/${name}")
file(REMOVE_RECURSE "${tree}")
file(COPY "${CPACK_TEMPORARY_DIRECTORY}/" DESTINATION "${tree}")
set(package "${CPACK_PACKAGE_DIRECTORY}/${name}.tar.gz")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${package}" "${name}"
                WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}" COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Static package: ${package}")
