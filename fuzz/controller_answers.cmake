set(libs brevanto_controller)
