# The libraries of the Windows build. Boost and nlohmann-json are header-only
# and come from the host, through a folder holding only those two: the host's
# /usr/include also holds glibc's headers, which must never reach mingw.
find_package(Threads REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(vq_host_headers "${CMAKE_BINARY_DIR}/include")
file(MAKE_DIRECTORY "${vq_host_headers}")
foreach(lib boost nlohmann)
  if(NOT EXISTS "/usr/include/${lib}")
    message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK "/usr/include/${lib}" "${vq_host_headers}/${lib}" SYMBOLIC)
endforeach()

# The same target names as the Linux build's packages; imported, so their
# folder is given with -isystem.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${vq_host_headers}")
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${vq_host_headers}"
  # Windows 10 and later; Asio asks for a version.
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00")

