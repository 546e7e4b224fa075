# The modules target CPython 3.10 exactly. The system python3 on these
# machines is another version, so never fall back to whatever interpreter
# happens to be on PATH: the interpreter named by STEPCACHE_PYTHON, else
# pyenv's 3.10.13 (the scripts' rule too, scripts/common.sh).
if(NOT Python3_ROOT_DIR AND NOT Python3_EXECUTABLE AND NOT "$ENV{STEPCACHE_PYTHON}" STREQUAL "")
  set(Python3_EXECUTABLE "$ENV{STEPCACHE_PYTHON}")
elseif(NOT Python3_ROOT_DIR AND NOT Python3_EXECUTABLE)
  find_program(PYENV_EXECUTABLE pyenv HINTS $ENV{HOME}/.pyenv/bin)
  if(PYENV_EXECUTABLE)
    execute_process(COMMAND ${PYENV_EXECUTABLE} prefix 3.10.13
                    OUTPUT_VARIABLE _py310_prefix
                    OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _py310_rc ERROR_QUIET)
    if(_py310_rc EQUAL 0 AND EXISTS "${_py310_prefix}")
      set(Python3_ROOT_DIR "${_py310_prefix}")
    endif()
  endif()
endif()
set(Python3_FIND_STRATEGY LOCATION)
set(Python3_FIND_VIRTUALENV STANDARD)
find_package(Python3 3.10 EXACT COMPONENTS Interpreter Development.Module Development.Embed)
if(NOT Python3_FOUND OR NOT Python3_VERSION_MINOR EQUAL 10)
  message(FATAL_ERROR
    "CPython 3.10 with its development files is required. "
    "Install it (for example `pyenv install 3.10.13`), set STEPCACHE_PYTHON to a 3.10 interpreter "
    "or pass -DPython3_ROOT_DIR=<prefix of a 3.10 installation>.")
endif()
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"
                OUTPUT_VARIABLE PY_EXT_SUFFIX OUTPUT_STRIP_TRAILING_WHITESPACE)
message(STATUS "Python 3.10: ${Python3_EXECUTABLE} (extension suffix ${PY_EXT_SUFFIX})")
