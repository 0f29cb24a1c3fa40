set(libs brevanto_config)
