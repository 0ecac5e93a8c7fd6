# The integration and desktop tests start the reference server as a process.
# Some integration tests break its database from outside with a connection
# of their own.
foreach(suite integration_tests desktop_tests)
  if(TARGET ${suite} AND TARGET velquin-devserver)
    add_dependencies(${suite} velquin-devserver)
  endif()
endforeach()
if(TARGET integration_tests AND TARGET velquin-devserver)
  target_link_libraries(integration_tests PRIVATE PkgConfig::SQLITE3)
endif()
# The reference server's form reader is pure logic, tested with the units;
# its store and storage keys are tested there too, the store on database files
# in a temporary folder.
if(TARGET unit_tests)
  target_sources(unit_tests PRIVATE "${CMAKE_SOURCE_DIR}/devserver/multipart.cpp"
                 "${CMAKE_SOURCE_DIR}/devserver/db.cpp" "${CMAKE_SOURCE_DIR}/devserver/state.cpp"
                 "${CMAKE_SOURCE_DIR}/devserver/store.cpp" "${CMAKE_SOURCE_DIR}/devserver/tx.cpp"
                 "${CMAKE_SOURCE_DIR}/devserver/storage_key.cpp"
                 "${CMAKE_SOURCE_DIR}/devserver/wal_writes.cpp")
  target_include_directories(unit_tests PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(unit_tests PRIVATE PkgConfig::SQLITE3)
endif()
