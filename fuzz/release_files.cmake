set(libs brevanto_downloads)
