# The control page in Debian's Chromium through Playwright, against the real
# agent and reference server (tests/browser/run.js). Exit status 77 means the
# agent does not serve its page, and the test is reported as skipped. Only the
# normal build runs it: the page and the browser are the same in both builds.
find_program(VQ_NODE node)
if(VQ_NODE AND TARGET velquin-backup AND TARGET velquin-devserver AND NOT VELQUIN_SANITIZE)
  add_test(NAME browser COMMAND "${VQ_NODE}" "${CMAKE_SOURCE_DIR}/tests/browser/run.js")
  set_tests_properties(browser PROPERTIES
    ENVIRONMENT "VQ_BIN_DIR=${VELQUIN_BIN_DIR}"
    SKIP_RETURN_CODE 77
    TIMEOUT 2400
    RUN_SERIAL TRUE)
endif()
