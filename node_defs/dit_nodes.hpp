// corvinDiT_nodes: the marker probe, the query of the machine's accelerator
// lines, the collection of node files between the two directories of the
// package tree, the gate of the start-up path, and the module body that
// fills the two registries when the gate allows it.
#pragma once
#include "corvinDiT_nodes_strings.h"
#include "runtime/runtime.hpp"

namespace corvinDiT_nodes {

// Made once at start-up by the module body.
struct Constants {
  PyObject* kw_channel_option;  // keyword names of the calls
  PyObject* kw_query_option;
  PyObject* kw_ready_options;
};
extern Constants K;

// The module's report channel, read afresh on every use.
inline rt::Ref channel() { return rt::global(S::module_channel); }

extern const rt::FunctionDef markers_def, query_def, collect_def, load_file_def, run_def;

}  // namespace corvinDiT_nodes
