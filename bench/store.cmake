find_package(simdjson REQUIRED)
set(libs brevanto_storage simdjson::simdjson)
