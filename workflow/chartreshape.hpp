// The asynchronous workflow entry: one coroutine function that the host's
// handler registry serves, reading a request's workflow document and
// answering with the converted document.
#pragma once
#include "chartreshape_strings.h"
#include "runtime/runtime.hpp"

namespace chartreshape {

extern const rt::FunctionDef transform_def;

}  // namespace chartreshape
