// dit_node_run(): the gate of the start-up path. It answers true when a
// marker of the machine is present, one of the query's lines names a
// supported accelerator and no line is blank. Its two generator expressions
// are consumed where they stand, as loops. The lines it stands for:
//
// 92  def dit_node_run():
// 93      if not markers_present():
// 94          return False
// 95      lines = query_output_lines()
// 96      if not any(line.startswith("dit-accel") for line in lines):
// 97          return False
// 98      return all(line for line in lines)
#include "dit_nodes.hpp"

namespace corvinDiT_nodes {
namespace {
using namespace rt;

Ref dit_node_run(Frame& f) {
  f.at(93);
  if (!truth(global(S::markers_present)())) {
    f.at(94);
    return boolean(false);
  }
  f.at(95);
  Ref lines = global(S::query_output_lines)();
  f.at(96);
  bool supported = any_of(lines, [](Obj line) { return truth(line.method(S::startswith, S::device_prefix)); });
  if (!supported) {
    f.at(97);
    return boolean(false);
  }
  f.at(98);
  return boolean(all_of(lines, [](Obj line) { return truth(line); }));
}

constexpr Str locals[] = {S::lines, S::line};
}  // namespace

const FunctionDef run_def = define<dit_node_run>({
    .name = S::dit_node_run,
    .qualname = S::dit_node_run,
    .line = 92,
    .segment = Seg::dit_node_run,
    .sig = {},
    .locals = locals,
});
}  // namespace corvinDiT_nodes
