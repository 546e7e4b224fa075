// dit_node_load_file(): works out the two node file directories of the
// package tree (two levels above the module's own file), checks the first
// and makes the second, and hands both, in canonical form, to
// dit_node_collect in the order that the number of query lines calls for.
// The package tree comes only from the file the loader set, and both
// directories must lie inside it: the second before it is made, and again
// in canonical form once it is.
#include "dit_nodes.hpp"

namespace corvinDiT_nodes {
namespace {
using namespace rt;

Ref candidate(Obj base, Str leaf) { return tree_of(base) / S::resources_segment / S::kernels_segment / leaf; }

Ref dit_node_load_file(Frame& f) {
  f.at(64);
  Ref location = own_file_or_report();
  if (location.empty()) return list({});
  f.at(65);
  Ref base = canonical_base(location);
  f.at(66);
  Ref first_candidate = candidate(base, S::single_leaf);
  f.at(67);
  Ref second_candidate = candidate(base, S::multi_leaf);
  f.at(68);
  Ref tree = tree_of(base);
  f.at(69);
  Ref result = list({});
  Ref target;
  try {
    f.at(72);
    target = first_candidate.method(S::canonical_form);
  } catch (...) {
    caught();
    if (!exception_matches(PyExc_FileNotFoundError)) throw;
    Handled handled(f);
    f.at(74);
    channel().method(S::report_missing, S::missing_note, first_candidate);
    return result;
  }
  f.at(77);
  if (!truth(target.method(S::exists)) || !truth(target.method(S::qualifies))) {
    f.at(78);
    channel().method(S::report_unusable, S::unusable_note, target);
    return result;
  }
  f.at(79);
  Ref directories = tuple({target, second_candidate});
  bool outside = for_each(f, 79, directories, [&](Obj directory) {
    return outside_tree(f, 80, directory, tree) ? Loop::stop : Loop::go_on;
  });
  if (outside) return result;
  f.at(82);
  call_kw(second_candidate.attr(S::make_ready), {Py_True, Py_True}, keywords<S::parents_option, S::exist_ok_option>);
  second_candidate = second_candidate.method(S::canonical_form);
  if (outside_tree(f, 82, second_candidate, tree)) return result;
  f.at(83);
  Ref query_lines = global(S::query_output_lines)();
  f.at(84);
  if (length(query_lines) == 1) {
    f.at(85);
    result = declared_list(global(S::dit_node_collect)(target, second_candidate));
  } else {
    f.at(86);
    if (length(query_lines) > 1) {
      f.at(87);
      result = declared_list(global(S::dit_node_collect)(second_candidate, target));
    }
  }
  f.at(89);
  return result;
}

constexpr Str locals[] = {S::base, S::first_candidate, S::second_candidate, S::tree, S::result, S::target,
                          S::query_lines};
}  // namespace

const FunctionDef load_file_def = define<dit_node_load_file>({
    .name = S::dit_node_load_file,
    .qualname = S::dit_node_load_file,
    .line = 61,
    .segment = Seg::dit_node_load_file,
    .sig = {},
    .locals = locals,
});
}  // namespace corvinDiT_nodes
