target_link_libraries(brevanto_app PUBLIC brevanto_storage brevanto_platform brevanto_domain brevanto_log brevanto_icons
                      Boost::headers Threads::Threads)
