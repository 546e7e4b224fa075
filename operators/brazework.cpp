// brazework: a fusion pass that names the members of one group of a model
// component and hands the names to the host's fusion routine. The lines it
// stands for:
//
//  3  from pass_base_module import pass_base
//  4  from prepare_module import prepare_fusion
//  7  class fusion_pass(pass_base):
//  8      def fusion_pass_apply(self, model, pass_argument):
//  9          from fusion_module import fuse_components
// 10          component = model.get_component("core_network")
// 11          prepare_fusion()
// 12          try:
// 13              component_names = []
// 15              if getattr(component, "first_group", None) is not None:
// 16                  for index, member in enumerate(component.first_group):
// 17                      component_names.append("first_group." + f"{index}")
// 18              elif getattr(component, "second_group", None) is not None:  # 19-20 as 16-17
// 21              elif getattr(component, "third_group", None) is not None:   # 22-23 as 16-17
// 24              elif getattr(component, "fourth_group", None) is not None:  # 25-26 as 16-17
// 28              fuse_components(model_keyword=model, names_keyword=component_names, mode_keyword="fuse_all",
//                                 kind_keyword="linear_chain", first_switch=False, second_switch=False)
// 29          except:
// 30              print("fusion_pass could not fuse the component's members; the error follows")
// 31              raise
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
  try_except(
      f,
      [&] {
        f.at(13);
        Ref component_names = member_names(f, component);
        f.at(28);
        call_kw(fuse_components, {model, component_names, S::mode_value, S::kind_value, Py_False, Py_False},
                keywords<S::model_keyword, S::names_keyword, S::mode_keyword, S::kind_keyword, S::first_switch,
                         S::second_switch>);
      },
      except_any(29, [&](Handled& handled) {
        f.at(30);
        builtin(S::print)(S::failure_notice);
        f.at(31);
        handled.reraise();
      }));
  return none();
}

constexpr Str apply_locals[] = {S::self,      S::model,           S::pass_argument, S::fuse_components,
                                S::component, S::component_names, S::index,         S::member};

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
