# Launches the built program with the stand-in core (built here: the bench
# preset builds no tests) and a probe page of its own.
set(libs brevanto_json brevanto_subscription)
if(NOT TARGET stand_in_core)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/stand-in-core ${CMAKE_BINARY_DIR}/tools/stand-in-core)
endif()
add_dependencies(${name} brevanto stand_in_core)
target_compile_definitions(${name} PRIVATE BREVANTO_BUILT_PROGRAM="$<TARGET_FILE:brevanto>"
                                           BREVANTO_STAND_IN_CORE="$<TARGET_FILE:stand_in_core>")
