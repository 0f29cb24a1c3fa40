# Launches the built program and drives its bridge; the floors build and parse in process.
set(libs brevanto_commands brevanto_config brevanto_storage)
add_dependencies(${name} brevanto)
target_compile_definitions(${name} PRIVATE BREVANTO_BUILT_PROGRAM="$<TARGET_FILE:brevanto>")
