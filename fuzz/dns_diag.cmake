set(libs brevanto_dns)
