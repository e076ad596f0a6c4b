# Unity builds: the files of a target compiled in groups, so that the
# GoogleTest, JSON, Beast and standard templates each file instantiates are
# compiled once per group instead of once per file (six core test files:
# 34 s of CPU together, 111 s one by one). scripts/unity-groups says which
# files may share a group: none whose namespace-scope names the other uses.
# It is asked again whenever one of the files changes. VEXOR_UNITY_BATCH=1
# compiles every file alone.
set(VEXOR_UNITY_BATCH 8 CACHE STRING "Files per unity group (1: none)")
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(vexor_unity_groups target)
  set(_sources ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${_sources} ${PROJECT_SOURCE_DIR}/scripts/unity-groups)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/unity-groups ${VEXOR_UNITY_BATCH} ${_sources}
    OUTPUT_VARIABLE _groups COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^\n]+" _groups "${_groups}")
  # "<group> <file>" in the order the group includes them (the target's
  # order); a file not named is compiled alone.
  set(_ordered "")
  foreach(_line ${_groups})
    if(_line MATCHES "^([0-9]+) (.*)$")
      set_source_files_properties(${CMAKE_MATCH_2} PROPERTIES UNITY_GROUP ${target}_${CMAKE_MATCH_1})
      list(APPEND _ordered ${CMAKE_MATCH_2})
    endif()
  endforeach()
  get_target_property(_all ${target} SOURCES)
  list(REMOVE_ITEM _all ${_ordered})
  set_target_properties(${target} PROPERTIES SOURCES "${_ordered};${_all}"
    UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
