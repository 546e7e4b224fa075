// dit_node_collect(destination_base, source_base): moves the node files of
// the source directory into the destination directory and returns the new
// paths. An entry or a destination that is a symbolic link, or that lies
// outside its directory, is refused; an existing destination is kept and
// the entry skipped. Right before its transfer each entry and destination
// must still lie within the package tree: a directory swapped for a link
// since the first checks is refused there, and the transfer itself opens no
// link. A failing entry is reported and the others go on. The lines it
// stands for (refused(p, d): p.is_link() or not p.lies_within(d), reported;
// outside_tree(p): not p.lies_within(tree), reported):
//
// 41  def dit_node_collect(destination_base, source_base):
// 42      result = []
// 42      tree = the package tree, or return result when the module has no file
// 43      for entry in source_base.list_matching("multi" + "_*.bin"):
//             try:
// 45              if not entry.entry_check(): continue
// 46              if refused(entry, source_base): continue        # reported at 47
// 48              new_path = destination_base / entry.entry_name
// 49              if refused(new_path, destination_base): continue  # reported at 50
// 51              if new_path.exists():
// 52                  module_channel.report_present("kept: ...", new_path)
//                     continue
// 53              module_channel.report_unusable("moving a node file to", new_path)
// 54              entry.entry_prepare()
// 55              if outside_tree(entry) or outside_tree(new_path): continue
// 55              support_module.transfer(str(entry), str(new_path))
// 56              result.append(new_path)
// 57              module_channel.report_unusable("moved a node file to", new_path)
//             except Exception as error:
// 58              module_channel.report_failure("a node file could not be moved", error)
// 59      return result
#include "dit_nodes.hpp"

namespace corvinDiT_nodes {
namespace {
using namespace rt;

// A path that is a symbolic link, or that lies outside `directory` once both
// are in canonical form, is reported (at `report_line`) and refused.
bool refused(Frame& f, int report_line, Obj path, Obj directory) {
  if (!truth(path.method(S::is_link)) && truth(path.method(S::lies_within, directory))) return false;
  f.at(report_line);
  channel().method(S::report_unusable, S::refused_note, path);
  return true;
}

void collect_entry(Frame& f, Obj entry, Obj destination_base, Obj source_base, Obj tree, Obj result) {
  f.at(45);
  if (!truth(entry.method(S::entry_check))) return;
  f.at(46);
  if (refused(f, 47, entry, source_base)) return;
  f.at(48);
  Ref new_path = destination_base / entry.attr(S::entry_name);
  f.at(49);
  if (refused(f, 50, new_path, destination_base)) return;
  f.at(51);
  if (truth(new_path.method(S::exists))) {
    f.at(52);
    channel().method(S::report_present, S::present_note, new_path);
    return;
  }
  f.at(53);
  channel().method(S::report_unusable, S::transfer_note, new_path);
  f.at(54);
  entry.method(S::entry_prepare);
  f.at(55);
  if (outside_tree(f, 55, entry, tree) || outside_tree(f, 55, new_path, tree)) return;
  Ref transfer = global(S::support_module).attr(S::transfer);
  Ref source_text = str_of(entry);
  Ref destination_text = str_of(new_path);
  transfer(source_text, destination_text);
  f.at(56);
  append(result, new_path);
  f.at(57);
  channel().method(S::report_unusable, S::transferred_note, new_path);
}

Ref dit_node_collect(Frame& f, Obj destination_base, Obj source_base) {
  f.at(42);
  Ref result = list({});
  Ref file = own_file_or_report();
  if (file.empty()) return result;
  Ref tree = tree_of(canonical_base(file));
  f.at(43);
  Ref pattern = Obj(S::multi_leaf) + S::pattern_suffix;
  Ref entries = source_base.method(S::list_matching, pattern);
  for_each(f, 43, entries, [&](Obj entry) {
    try_except(
        f, [&] { collect_entry(f, entry, destination_base, source_base, tree, result); },
        except(58, PyExc_Exception, [&](Obj error) {
          f.at(58);
          channel().method(S::report_failure, S::failure_note, error);
        }));
  });
  f.at(59);
  return result;
}

constexpr Str locals[] = {S::destination_base, S::source_base, S::result, S::tree, S::entry, S::new_path, S::error};
}  // namespace

const FunctionDef collect_def = define<dit_node_collect>({
    .name = S::dit_node_collect,
    .qualname = S::dit_node_collect,
    .line = 41,
    .segment = Seg::dit_node_collect,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = locals,
});
}  // namespace corvinDiT_nodes
