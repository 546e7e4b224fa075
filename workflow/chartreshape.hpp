// The asynchronous workflow entry: one coroutine function that the host's
// handler registry serves, reading a request's workflow document and
// answering with the converted document.
#pragma once
#include "chartreshape_strings.h"
#include "runtime/runtime.hpp"

namespace chartreshape {

// Made once at start-up by the module body.
struct Constants {
  PyObject* failure_status;  // every reply that reports a failure
  PyObject* success_status;  // the one reply of a converted document
  PyObject* kw_status;       // keyword names of the calls
  PyObject* kw_exc_info;
};
extern Constants K;

extern const rt::FunctionDef transform_def;

}  // namespace chartreshape
