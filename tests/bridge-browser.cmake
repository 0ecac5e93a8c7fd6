# The website bridge seen from Chromium (tests/bridge-browser/): needs node,
# /usr/bin/chromium and the folder's npm packages (scripts/install-deps).
find_program(VQ_NODE node)
if(VQ_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME bridge_browser
           COMMAND ${VQ_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/bridge-browser/bridge.test.mjs
                   $<TARGET_FILE:velquin-backup>)
  set_tests_properties(bridge_browser PROPERTIES TIMEOUT 300)
endif()
