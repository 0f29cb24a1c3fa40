set(libs brevanto_bridge Boost::headers)
