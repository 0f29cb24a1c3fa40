set(libs brevanto_log brevanto_http)
