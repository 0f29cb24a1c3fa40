set(libs brevanto_app)
