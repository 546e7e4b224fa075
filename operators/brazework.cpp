// brazework: a fusion pass that names the members of one group of a model
// component and hands the names to the host's fusion routine.
#include "brazework_strings.h"
#include "runtime/runtime.hpp"

namespace brazework {
namespace {
using namespace rt;

// The member groups in the order they are tried, with their source lines.
struct Group {
  Str attribute;
  Str prefix;
  int test_line, loop_line, append_line;
};
constexpr Group groups[] = {
    {.attribute = S::first_group, .prefix = S::first_prefix, .test_line = 15, .loop_line = 16, .append_line = 17},
    {.attribute = S::second_group, .prefix = S::second_prefix, .test_line = 18, .loop_line = 19, .append_line = 20},
    {.attribute = S::third_group, .prefix = S::third_prefix, .test_line = 21, .loop_line = 22, .append_line = 23},
    {.attribute = S::fourth_group, .prefix = S::fourth_prefix, .test_line = 24, .loop_line = 25, .append_line = 26},
};

// The names "<prefix><position>" of the first group the component has (not
// None); an empty list when it has none of them.
Ref member_names(Frame& f, Obj component) {
  Ref names = list({});
  for (const Group& g : groups) {
    f.at(g.test_line);
    if (getattr(component, g.attribute, Py_None).is_none()) continue;
    f.at(g.loop_line);
    for_each_indexed(f, g.loop_line, component.attr(g.attribute), [&](Obj index, Obj /*member*/) {
      f.at(g.append_line);
      append(names, Obj(g.prefix) + format(index));
    });
    break;
  }
  return names;
}

Ref fusion_pass_apply(Frame& f, Obj /*self*/, Obj model, Obj /*pass_argument*/) {
  f.at(9);
  Ref fuse_components = import_name(import_module(S::fusion_module, {S::fuse_components}), S::fuse_components);
  f.at(10);
  Ref component = model.method(S::get_component, S::component_key);
  f.at(11);
  global(S::prepare_fusion)();
  try {
    f.at(13);
    Ref component_names = member_names(f, component);
    f.at(28);
    call_kw(fuse_components,
            {model, component_names, S::mode_value, S::kind_value, Py_False, Py_False}, keywords<S::model_keyword, S::names_keyword, S::mode_keyword, S::kind_keyword, S::first_switch, S::second_switch>);
  } catch (...) {
    caught();
    Handled handled(f);
    f.at(30);
    builtin(S::print)(S::failure_notice);
    f.at(31);
    handled.reraise();
  }
  return none();
}

constexpr Str apply_locals[] = {S::self, S::model, S::pass_argument, S::fuse_components,
                                S::component, S::component_names, S::index, S::member};

const FunctionDef apply_def = define<fusion_pass_apply>({
    .name = S::fusion_pass_apply,
    .qualname = S::apply_qualname,
    .line = 8,
    .segment = Seg::fusion_pass_apply,
    .sig = {.nargs = 3, .nrequired = 3},
    .locals = apply_locals,
});

void body(Frame& f) {
  f.at(1);
  // Kept for the module's lifetime: the notice, and the builtin of the
  // counted loop (whose counter runs inline).
  builtin(S::print);
  builtin(S::enumerate);
  make_code(apply_def);

  f.at(3);
  import_from(S::pass_base_module, {S::pass_base});
  f.at(4);
  import_from(S::prepare_module, {S::prepare_fusion});

  f.at(7);
  ClassBuilder cls(S::fusion_pass, S::fusion_pass, tuple({global(S::pass_base)}));
  f.at(8);
  cls.add(S::fusion_pass_apply, make_function(apply_def));
  f.at(7);
  cls.finish();
}

const ModuleSpec spec{string_table, nullptr, body};
}  // namespace
}  // namespace brazework

PyMODINIT_FUNC PyInit_brazework(void) { return rt::module_init(brazework::spec); }
