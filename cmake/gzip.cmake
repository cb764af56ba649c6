# Compressed copies of files, as Debian ships man pages and changelogs:
# gzip -9 without the name and time stamp, so a rebuild is byte for byte the
# same.  hw_gzip(<target> <files>...) builds <file's name>.gz in the current
# binary directory for each file, with every build, under <target>.
function(hw_gzip target)
  set(outputs)
  foreach(source IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    cmake_path(GET source FILENAME name)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${output}
      DEPENDS ${source} VERBATIM)
    list(APPEND outputs ${output})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
