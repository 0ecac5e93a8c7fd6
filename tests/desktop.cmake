# desktop_tests: the Linux desktop layer. Files written by the switches are
# checked in throwaway homes; notifications and the tray meet real D-Bus
# peers (tests/desktop/peers) on a private session bus; the clipboard is
# read back with xclip from an Xvfb display that the tests start.
file(GLOB desktop_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/desktop/*.cpp")
add_executable(desktop_tests ${desktop_sources})
target_link_libraries(desktop_tests PRIVATE velquin_test_support GTest::gtest_main PkgConfig::GIO)

foreach(peer notify_server sni_watcher)
  string(REPLACE "_" "-" name "vq-${peer}")
  add_executable(${name} "${CMAKE_CURRENT_SOURCE_DIR}/desktop/peers/${peer}.cpp")
  target_link_libraries(${name} PRIVATE PkgConfig::GIO nlohmann_json::nlohmann_json)
  add_dependencies(desktop_tests ${name})
endforeach()
add_executable(desktop-helper "${CMAKE_CURRENT_SOURCE_DIR}/desktop/peers/desktop_helper.cpp")
target_link_libraries(desktop-helper PRIVATE velquin_core)
add_dependencies(desktop_tests desktop-helper velquin-backup)
target_compile_definitions(desktop_tests PRIVATE
  VQ_DESKTOP_PEERS_DIR="${CMAKE_CURRENT_BINARY_DIR}"
  VQ_ASSETS_DIR="${CMAKE_SOURCE_DIR}/agent/assets")

add_test(NAME desktop COMMAND dbus-run-session -- $<TARGET_FILE:desktop_tests>)
set_tests_properties(desktop PROPERTIES ENVIRONMENT VQ_DESKTOP_BUS=private TIMEOUT 600)
