// Module body of nodes. The lines it stands for:
//
//  1  from source_module_a import imported_name_1
//  2  from source_module_b import imported_name_2
//  3  from source_module_b import choice_default_source, choice_kind_source
//  4  from source_module_c import imported_name_5
//  5  import plain_module
//  8  class node_definition:
//  9      @classmethod
//         def node_describe_inputs(cls): ...
// 22      kind_tuple = ("model",)
// 23      name_tuple = ("first_input",)
// 24      entry_method = "node_run"
// 25      group_text = "dit/patching"
// 26      title_attribute = "node_definition"
// 27      true_flag = True
// 29      def node_run(self, first_input, second_input: "str", third_input: "int"): ...
// 70  class_by_name = {"node_definition": node_definition}
// 74  title_by_name = {name: node_class.title_attribute for name, node_class in class_by_name.items()}
#include "nodes.hpp"

namespace nodes {
using namespace rt;

namespace {

// The class's tuples of the first input's kind and of its name.
const ConstantTuple kind_tuple{S::model_kind};
const ConstantTuple name_tuple{S::model_input};

Ref run_annotations() {
  Ref annotations = dict();
  annotations.set_item(S::backend_input, S::backend_annotation);
  annotations.set_item(S::count_input, S::count_annotation);
  return annotations;
}

void body(Frame& f) {
  make_code({&describe_def, &run_def});

  f.at(1);
  import_from(S::bundle_module, {S::bundle_maker});
  f.at(2);
  import_from(S::backend_module, {S::backend_registry});
  f.at(3);
  import_from(S::backend_module, {S::choice_default_source, S::choice_kind_source});
  f.at(4);
  import_from(S::result_module, {S::result_builder});
  f.at(5);
  set_global(S::plain_module, import_module(S::plain_module));

  f.at(8);
  ClassBuilder cls(S::node_definition, S::node_definition, tuple({}));
  f.at(9);
  cls.add(S::node_describe_inputs, class_method(make_function(describe_def)));
  f.at(22);
  cls.add(S::kind_tuple, kind_tuple);
  f.at(23);
  cls.add(S::name_tuple, name_tuple);
  f.at(24);
  cls.add(S::entry_method, S::node_run);
  f.at(25);
  cls.add(S::group_text, S::group_value);
  f.at(26);
  cls.add(S::title_attribute, S::node_definition);
  f.at(27);
  cls.add(S::true_flag, Py_True);
  f.at(29);
  Ref annotations = run_annotations();
  cls.add(S::node_run, make_function(run_def, {.annotations = annotations}));
  f.at(8);
  cls.finish();

  f.at(70);
  Ref by_name = dict();
  by_name.set_item(S::node_definition, global(S::node_definition));
  set_global(S::class_by_name, by_name);
  f.at(74);
  Ref titles = dict();
  for_each_item(f, 74, global(S::class_by_name),
                [&](Obj name, Obj node_class) { titles.set_item(name, node_class.attr(S::title_attribute)); });
  set_global(S::title_by_name, titles);
}

const ModuleSpec spec{string_table, nullptr, body};
}  // namespace
}  // namespace nodes

PyMODINIT_FUNC PyInit_nodes(void) { return rt::module_init(nodes::spec); }
