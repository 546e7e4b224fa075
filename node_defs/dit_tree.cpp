// The package tree of corvinDiT_nodes. It comes from the module's own file,
// as the loader set __file__, read once when the module body starts: a later
// binding of that global (the body's star import can make one) moves nothing
// to another tree.
#include "dit_nodes.hpp"

namespace corvinDiT_nodes {
using namespace rt;

namespace {
// Owned; like the module's constants it is never released (at exit the
// interpreter is gone). Null when the loader set no __file__.
PyObject* kept_file = nullptr;
}  // namespace

void keep_own_file() {
  Ref file = item_if_present(module_namespace(), S::module_location);
  Py_XSETREF(kept_file, file.release());
}

Ref own_file_or_report() {
  if (kept_file == nullptr) {
    channel().method(S::report_missing, S::location_note, S::module_location);
    return Ref();
  }
  return Ref::borrow(kept_file);
}

Ref canonical_base(Obj file) { return global(S::path_type)(file).method(S::canonical_form); }

Ref tree_of(Obj base) { return base.attr(S::parent_path).attr(S::parent_path); }

bool outside_tree(Frame& f, int report_line, Obj path, Obj tree) {
  if (truth(path.method(S::lies_within, tree))) return false;
  f.at(report_line);
  channel().method(S::report_unusable, S::outside_note, path);
  return true;
}

}  // namespace corvinDiT_nodes
