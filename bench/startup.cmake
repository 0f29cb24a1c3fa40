# The start-up benchmark launches the built program; its floor is a small
# program that only prints a line (and reads the store file when given one).
set(libs brevanto_storage)
add_executable(startup_floor ${CMAKE_CURRENT_SOURCE_DIR}/startup_floor.cpp)
add_dependencies(${name} brevanto startup_floor)
target_compile_definitions(${name} PRIVATE BREVANTO_BUILT_PROGRAM="$<TARGET_FILE:brevanto>"
                                           BREVANTO_STARTUP_FLOOR="$<TARGET_FILE:startup_floor>")
