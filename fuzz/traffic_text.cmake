set(libs brevanto_imports)
