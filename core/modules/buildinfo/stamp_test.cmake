# Checks that a program's build stamp is regenerated from everything linked
# into it: the generated source depends on the program's own sources and on
# the project's libraries it links, directly or not.
#   MAKE   the ninja program   BUILD  the build directory   STAMP  the stamp
#   source, relative to BUILD  WANT   inputs that must be among its dependencies
execute_process(COMMAND ${MAKE} -C ${BUILD} -t query ${STAMP} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${STAMP} has no build rule:\n${out}")
endif()
foreach(w IN LISTS WANT)
  string(FIND "${out}" "${w}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${STAMP} does not depend on ${w}:\n${out}")
  endif()
endforeach()
