set(libs brevanto_subscription)
