set(libs brevanto_latency)
