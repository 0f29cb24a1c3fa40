set(libs brevanto_desktop)
