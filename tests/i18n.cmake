# The control page's language files against their key list and the agent's
# own error sentences (scripts/check-i18n).
find_program(VQ_NODE node)
if(VQ_NODE)
  add_test(NAME i18n_keys COMMAND "${VQ_NODE}" "${CMAKE_SOURCE_DIR}/scripts/check-i18n" "${CMAKE_SOURCE_DIR}")
else()
  message(WARNING "node not found: the i18n_keys test is not registered (run scripts/install-deps)")
endif()
