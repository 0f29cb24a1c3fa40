set(libs brevanto_storage)
