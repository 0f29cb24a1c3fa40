set(libs brevanto_rules)
