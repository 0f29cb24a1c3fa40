set(libs brevanto_runtime brevanto_log)
