# package_*: the Debian packages. package_build packs this build's programs
# with debian/rules once per run (tests/package/build.sh); package_lint runs
# lintian, desktop-file-validate, appstreamcli and the man-page checks on
# them; package_install installs, uses, upgrades and purges them (as root
# only; skipped otherwise). Not under the sanitizers: the packages hold
# the normal build's programs.
if(VELQUIN_SANITIZE)
  return()
endif()
set(package_dir "${CMAKE_BINARY_DIR}/packages")
set(package_scripts "${CMAKE_CURRENT_SOURCE_DIR}/package")
add_test(NAME package_build
         COMMAND "${package_scripts}/build.sh" "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}" "${package_dir}")
set_tests_properties(package_build PROPERTIES FIXTURES_SETUP debs TIMEOUT 300)
add_test(NAME package_lint COMMAND "${package_scripts}/lint.sh" "${CMAKE_SOURCE_DIR}" "${package_dir}")
set_tests_properties(package_lint PROPERTIES FIXTURES_REQUIRED debs TIMEOUT 300)
add_test(NAME package_install COMMAND "${package_scripts}/install.sh" "${package_dir}" "${PROJECT_VERSION}")
set_tests_properties(package_install PROPERTIES FIXTURES_REQUIRED debs SKIP_RETURN_CODE 77 TIMEOUT 300)
