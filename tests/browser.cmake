# The control page in Debian's Chromium through Playwright, against the real
# agent and reference server (tests/browser/run.js). Only the normal build
# runs it: the page and the browser are the same in both builds.
find_program(VQ_NODE node)
if(VQ_NODE AND TARGET velquin-backup AND TARGET velquin-devserver AND NOT VELQUIN_SANITIZE)
  add_test(NAME browser COMMAND "${VQ_NODE}" "${CMAKE_SOURCE_DIR}/tests/browser/run.js")
  set_tests_properties(browser PROPERTIES
    ENVIRONMENT "VQ_BIN_DIR=${VELQUIN_BIN_DIR}"
    TIMEOUT 2400
    RUN_SERIAL TRUE)
endif()
