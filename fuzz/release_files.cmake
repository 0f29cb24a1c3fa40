set(libs brevanto_services)
