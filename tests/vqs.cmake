# The integration tests run the vqs tool as a user would.
if(TARGET integration_tests AND TARGET vqs)
  add_dependencies(integration_tests vqs)
endif()
