// nodes: one node class, made without bases, with its parameter description
// and its working method, published in two module mappings.
#pragma once
#include "nodes_strings.h"
#include "runtime/runtime.hpp"

namespace nodes {

extern const rt::FunctionDef describe_def, run_def;

}  // namespace nodes
