# The integration tests start the reference server as a process.
if(TARGET integration_tests AND TARGET velquin-devserver)
  add_dependencies(integration_tests velquin-devserver)
endif()
# The reference server's form reader is pure logic, tested with the units.
if(TARGET unit_tests)
  target_sources(unit_tests PRIVATE "${CMAKE_SOURCE_DIR}/devserver/multipart.cpp")
  target_include_directories(unit_tests PRIVATE "${CMAKE_SOURCE_DIR}")
endif()
