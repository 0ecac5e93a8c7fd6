# Replays every fuzz seed (and every crash input kept under fuzz/corpus/)
# through the same entry points as the fuzzers, with a plain main, in the
# normal test run.
file(GLOB fuzz_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp")
foreach(src ${fuzz_sources})
  get_filename_component(name ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" target ${name})
  add_executable(${name}_replay ${src} "${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp")
  target_include_directories(${name}_replay PRIVATE "${CMAKE_SOURCE_DIR}/fuzz")
  target_link_libraries(${name}_replay PRIVATE velquin_core)
  if(target STREQUAL "multipart")
    # The reference server's unit, which velquin_core does not hold.
    target_sources(${name}_replay PRIVATE "${CMAKE_SOURCE_DIR}/devserver/multipart.cpp")
    target_include_directories(${name}_replay PRIVATE "${CMAKE_SOURCE_DIR}/devserver")
  endif()
  add_test(NAME fuzz_replay_${target}
           COMMAND ${name}_replay "${CMAKE_SOURCE_DIR}/fuzz/corpus/${target}")
endforeach()
