// dit_node_load_file(): works out the two node file directories of the
// package tree (two levels above the module's own file), checks the first
// and makes the second, and hands both, in canonical form, to
// dit_node_collect in the order that the number of query lines calls for.
// The package tree comes only from the file the loader set, and both
// directories must lie inside it: the second before it is made, and again
// in canonical form once it is. The lines it stands for (outside_tree(p):
// not p.lies_within(tree), reported):
//
// 61  def dit_node_load_file() -> "list of the created paths":
// 64      when the module has no file: module_channel.report_missing("...", "__file__"); return []
// 65      base = path_type(__file__).canonical_form()
// 66      first_candidate = base.parent_path.parent_path / "resources" / "dit_kernels" / "single"
// 67      second_candidate = base.parent_path.parent_path / "resources" / "dit_kernels" / "multi"
// 68      tree = base.parent_path.parent_path
// 69      result: list = []
//         try:
// 72          target = first_candidate.canonical_form()
//         except FileNotFoundError:
// 74          module_channel.report_missing("the node file directory is missing", first_candidate)
//             return result
// 77      if not target.exists() or not target.qualifies():
// 78          module_channel.report_unusable("the node file directory cannot be used", target)
//             return result
// 79      for directory in (target, second_candidate):
// 80          if outside_tree(directory): return result
// 82      second_candidate.make_ready(ready_option_1=True, ready_option_2=True)
// 82      second_candidate = second_candidate.canonical_form()
// 82      if outside_tree(second_candidate): return result
// 83      query_lines = query_output_lines()
// 84      if len(query_lines) == 1:
// 85          result = dit_node_collect(target, second_candidate)
// 86      elif len(query_lines) > 1:
// 87          result = dit_node_collect(second_candidate, target)
// 89      return result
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
  // Whether the handler returned.
  bool missing = try_except(
      f,
      [&] {
        f.at(72);
        target = first_candidate.method(S::canonical_form);
        return false;
      },
      except(73, PyExc_FileNotFoundError, [&] {
        f.at(74);
        channel().method(S::report_missing, S::missing_note, first_candidate);
        return true;
      }));
  if (missing) return result;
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

constexpr Str locals[] = {S::base,   S::first_candidate, S::second_candidate, S::tree,
                          S::result, S::target,          S::query_lines};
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
