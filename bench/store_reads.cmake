set(libs brevanto_commands)
