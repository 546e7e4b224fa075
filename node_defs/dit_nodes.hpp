// corvinDiT_nodes: the marker probe, the query of the machine's accelerator
// lines, the collection of node files between the two directories of the
// package tree, the gate of the start-up path, and the module body that
// fills the two registries when the gate allows it.
#pragma once
#include "corvinDiT_nodes_strings.h"
#include "runtime/runtime.hpp"

namespace corvinDiT_nodes {

// The module's report channel, read afresh on every use.
inline rt::Ref channel() { return rt::global(S::module_channel); }

// The package tree. The module body keeps its own file first of all; then
// the tree is two levels above the canonical form of that file.
void keep_own_file();
// The kept file, or empty once it is reported that the module has none.
rt::Ref own_file_or_report();
// path_type(file).canonical_form()
rt::Ref canonical_base(rt::Obj file);
rt::Ref tree_of(rt::Obj base);
// A path that does not lie within the tree (both in canonical form) is
// reported at `report_line` and refused.
bool outside_tree(rt::Frame& f, int report_line, rt::Obj path, rt::Obj tree);

extern const rt::FunctionDef markers_def, query_def, collect_def, load_file_def, run_def;

}  // namespace corvinDiT_nodes
