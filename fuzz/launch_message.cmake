set(libs brevanto_platform)
