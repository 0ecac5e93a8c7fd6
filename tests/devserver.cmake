# The integration tests start the reference server as a process.
if(TARGET integration_tests AND TARGET velquin-devserver)
  add_dependencies(integration_tests velquin-devserver)
endif()
