set(libs brevanto_bridge)
