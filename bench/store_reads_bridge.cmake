# Launches the built program and drives its bridge from many connections.
set(libs brevanto_subscription brevanto_json)
add_dependencies(${name} brevanto)
target_compile_definitions(${name} PRIVATE BREVANTO_BUILT_PROGRAM="$<TARGET_FILE:brevanto>")
