# keystore_tests: master key custody against a real Secret Service. The one
# program runs in three surroundings (VQ_KEYSTORE_ENV) and each test skips
# itself where it has nothing to show:
# - keystore_keyring: a private session bus with an unlocked GNOME keyring;
# - keystore_nobus: no session bus address and no per-user bus socket;
# - keystore_silent: a private bus on which the Secret Service never answers.
file(GLOB keystore_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/keystore/*.cpp")
add_executable(keystore_tests ${keystore_sources})
target_link_libraries(keystore_tests PRIVATE velquin_test_support GTest::gtest_main
                                             PkgConfig::LIBSECRET)
add_dependencies(keystore_tests velquin-backup)

add_test(NAME keystore_keyring
         COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/keystore/run-with-keyring.sh"
                 $<TARGET_FILE:keystore_tests>)
add_test(NAME keystore_nobus
         COMMAND ${CMAKE_COMMAND} -E env --unset=DBUS_SESSION_BUS_ADDRESS --unset=DISPLAY
                 --unset=WAYLAND_DISPLAY
                 "XDG_RUNTIME_DIR=${CMAKE_CURRENT_BINARY_DIR}/keystore-no-runtime-dir"
                 $<TARGET_FILE:keystore_tests>)
add_test(NAME keystore_silent
         COMMAND dbus-run-session -- $<TARGET_FILE:keystore_tests>)
set_tests_properties(keystore_keyring PROPERTIES ENVIRONMENT VQ_KEYSTORE_ENV=keyring TIMEOUT 300)
set_tests_properties(keystore_nobus PROPERTIES ENVIRONMENT VQ_KEYSTORE_ENV=nobus TIMEOUT 300)
set_tests_properties(keystore_silent PROPERTIES ENVIRONMENT VQ_KEYSTORE_ENV=silent TIMEOUT 300)
