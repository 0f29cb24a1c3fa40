set(libs brevanto_domain)
