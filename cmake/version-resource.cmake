# vq_version_resource(TARGET DESCRIPTION): gives a Windows program the
# version resource of platform/windows/version.rc.in, with the project's
# version, the target's name as its original file name and the description.
function(vq_version_resource target description)
  set(VQ_NAME "${target}")
  set(VQ_DESCRIPTION "${description}")
  # FILEVERSION takes four numbers: major, minor, patch, 0.
  set(VQ_VERSION_COMMAS
      "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc")
  configure_file("${CMAKE_SOURCE_DIR}/agent/platform/windows/version.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
endfunction()
