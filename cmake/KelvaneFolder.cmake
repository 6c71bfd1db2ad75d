# One static library per source folder. A folder names the folders it uses;
# an include of any other project folder stops the configuration, and since a
# folder can only use libraries declared before it, the folders cannot form a
# cycle.
set(KELVANE_SOURCE_FOLDERS common params dti warp fem masseffect infiltration imaging kelvane report phantom)

# kelvane_folder_library(<folder> [USES folder...] [LINKS target...] [EXCLUDE file...])
# creates kelvane_<folder> from <folder>/*.cxx.
function(kelvane_folder_library folder)
  cmake_parse_arguments(arg "" "" "USES;LINKS;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cxx)
  foreach(excluded IN LISTS arg_EXCLUDE)
    list(REMOVE_ITEM sources ${dir}/${excluded})
  endforeach()

  set(used_targets)
  foreach(used IN LISTS arg_USES)
    if(NOT TARGET kelvane_${used})
      message(FATAL_ERROR "${folder}/ uses ${used}/, which is not declared before it")
    endif()
    list(APPEND used_targets kelvane_${used})
  endforeach()

  # Excluded sources belong to executables, which declare their own links.
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.hxx)
  list(APPEND files ${sources})
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^#include \"[a-z]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z]+)/.*" "\\1" included ${line})
      if(included STREQUAL folder OR NOT included IN_LIST KELVANE_SOURCE_FOLDERS)
        continue()
      endif()
      if(NOT included IN_LIST arg_USES)
        file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR} ${file})
        message(FATAL_ERROR "${name} includes ${included}/, which ${folder}/ does not declare in USES")
      endif()
    endforeach()
  endforeach()

  add_library(kelvane_${folder} STATIC ${sources})
  target_include_directories(kelvane_${folder} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(kelvane_${folder} PUBLIC ${used_targets} ${arg_LINKS})
endfunction()
