# The environment of a Python process that loads the sanitized modules.
# The interpreter is not instrumented: the sanitizer runtime has to be loaded
# first (LD_PRELOAD), and the C++ library with it, which the interpreter does
# not link (else the runtime's `throw` interceptor finds no C++ library and
# aborts). The interpreter's allocator is switched to malloc so that every
# object is checked. The interpreter leaks at exit by design, so leak
# detection is off; any other report ends the process with a failure.
function(sanitizer_library out name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "${name} not found for ${CMAKE_CXX_COMPILER} (scripts/ensure-tools installs it)")
  endif()
  file(REAL_PATH "${found}" real)
  set(${out} "${real}" PARENT_SCOPE)
endfunction()

sanitizer_library(asan_runtime libasan.so)
sanitizer_library(cxx_runtime libstdc++.so.6)
set(sanitizer_env
    "LD_PRELOAD=${asan_runtime}:${cxx_runtime}"
    "PYTHONMALLOC=malloc"
    "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=99:detect_stack_use_after_return=1"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=98")
