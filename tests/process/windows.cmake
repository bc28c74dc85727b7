# The Windows plugin base under Wine against the fake agent queue on this
# (Linux) side, over TLS with a CA made by the Linux build's ostrel-cloud
# (OSTREL_LINUX_BUILD_DIR, build/default by default: tools/test.sh builds it
# first).
set(OSTREL_LINUX_BUILD_DIR "${PROJECT_SOURCE_DIR}/build/default" CACHE PATH "the Linux build whose ostrel-cloud makes the test CA")
if(OSTREL_WINE_FIXTURE)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _emulator)
  add_test(NAME windows_base_process_test
    COMMAND ${Python3_EXECUTABLE} -m unittest -v test_windows_base
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(windows_base_process_test PROPERTIES
    ENVIRONMENT "OSTREL_BIN_DIR=${PROJECT_BINARY_DIR}/foundation/cmd;OSTREL_INSTALL_TEST_PLUGIN=$<TARGET_FILE:ostrel_install_test_plugin>;OSTREL_CLOUD_BIN=${OSTREL_LINUX_BUILD_DIR}/cloud/cmd/ostrel-cloud/ostrel-cloud;OSTREL_EMULATOR=${_emulator}"
    FIXTURES_REQUIRED wine LABELS "process;agent" TIMEOUT 600)
endif()
