# The uninstall target's script: removes every file the last install wrote, from the list that install
# kept (-D list=FILE), and says what it removed.
if(NOT EXISTS "${list}")
  message(STATUS "Nothing to uninstall: no install is recorded in ${list}")
  return()
endif()
file(STRINGS "${list}" files)
set(left "")
foreach(file IN LISTS files)
  if(NOT EXISTS "${file}" AND NOT IS_SYMLINK "${file}")
    message(STATUS "Already gone: ${file}")
    continue()
  endif()
  # A file that cannot be removed (one installed by root, say) is reported after the others.
  file(REMOVE "${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    list(APPEND left "${file}")
  else()
    message(STATUS "Removed: ${file}")
  endif()
  # The package's own folder (share/doc/diff-velk) goes with its last file; folders it shares with
  # other programs stay.
  get_filename_component(folder "${file}" DIRECTORY)
  get_filename_component(folder_name "${folder}" NAME)
  file(GLOB folder_left "${folder}/*" "${folder}/.*")
  if(folder_name STREQUAL "diff-velk" AND IS_DIRECTORY "${folder}" AND NOT folder_left)
    file(REMOVE_RECURSE "${folder}")
    message(STATUS "Removed: ${folder}/")
  endif()
endforeach()
# The list keeps only what is left, so that running the target again, with the rights it lacked,
# finishes the job.
if(left)
  list(JOIN left "\n" text)
  file(WRITE "${list}" "${text}\n")
  list(JOIN left "\n  " shown)
  message(FATAL_ERROR "Could not remove (do you have the rights to?):\n  ${shown}")
endif()
file(REMOVE "${list}")
