# Proves that the thread-safety analysis is on and sees through the lock
# types: the probe compiles, and the probe with an unlocked read does not.
#   cmake -DCXX=<compiler> -DROOT=<source root> -P analysis_check.cmake
set(flags -std=c++23 -fsyntax-only -Wthread-safety -Werror=thread-safety -I${ROOT})
set(probe ${ROOT}/core/sync/analysis_probe.cpp)
execute_process(COMMAND ${CXX} ${flags} ${probe} RESULT_VARIABLE ok ERROR_VARIABLE okErr)
if(NOT ok EQUAL 0)
  message(FATAL_ERROR "the locked probe does not compile:\n${okErr}")
endif()
execute_process(COMMAND ${CXX} ${flags} -DOSTREL_PROBE_UNLOCKED ${probe} RESULT_VARIABLE bad ERROR_VARIABLE badErr)
if(bad EQUAL 0 OR NOT badErr MATCHES "requires holding mutex 'mu_'")
  message(FATAL_ERROR "an unlocked read of a guarded member was not refused:\n${badErr}")
endif()
