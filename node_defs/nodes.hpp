// nodes: one node class, made without bases, with its parameter description
// and its working method, published in two module mappings.
#pragma once
#include "nodes_strings.h"
#include "runtime/runtime.hpp"

namespace nodes {

// Made once at start-up by the module body.
struct Constants {
  // The integer input's default, bounds and step; the description shares
  // these objects.
  PyObject* int_const_1;  // lowest value
  PyObject* int_const_2;  // step
  PyObject* int_const_3;  // default
  PyObject* int_const_4;  // highest value
  PyObject* kind_tuple;   // (first_kind,)
  PyObject* name_tuple;   // (first_input,)
  PyObject* kw_select;    // keyword names of the backend selection
  PyObject* kw_apply;     // keyword names of the patch call
};
extern Constants K;

extern const rt::FunctionDef describe_def, run_def;

}  // namespace nodes
