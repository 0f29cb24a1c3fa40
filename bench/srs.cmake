set(libs brevanto_rules)
# The generated set is written with the test tree's SRS writer.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
