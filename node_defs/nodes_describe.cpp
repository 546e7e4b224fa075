// node_definition.node_describe_inputs(cls): the inputs of node_run after
// self, in its parameter order, each as (kind, options). A new structure on
// every call; the choice kind and its default are read afresh each time. The
// lines it stands for:
//
//  9  @classmethod
//     def node_describe_inputs(cls):
// 12      outer = {}
// 13      inner = {}
// 14      inner["first_input"] = ("model", {"text_key": "the model whose blocks are patched"})
// 15      options = {"value_key": choice_default_source, "text_key": "the attention backend ..."}
// 16      inner["second_input"] = (choice_kind_source, options)
// 17      options = {"value_key": 8, "int_key_1": 0, "int_key_2": 64, "int_key_3": 1, "text_key": "how many ..."}
// 18      inner["third_input"] = ("integer", options)
// 19      outer["input_group"] = inner
//         return outer
#include "nodes.hpp"

namespace nodes {
namespace {
using namespace rt;

// The integer input counts the patched blocks: 8 of them unless chosen, at
// most 64, in steps of one; 0 leaves the model as it is.
constexpr long lowest_count = 0;
constexpr long count_step = 1;
constexpr long default_count = 8;
constexpr long highest_count = 64;

Ref entry(Obj kind, Obj options) { return tuple({kind, options}); }

Ref node_describe_inputs(Frame& f, Obj /*cls*/) {
  f.at(12);
  Ref outer = dict();
  f.at(13);
  Ref inner = dict();
  f.at(14);
  Ref model_options = dict();
  model_options.set_item(S::text_key, S::model_note);
  inner.set_item(S::model_input, entry(S::model_kind, model_options));
  f.at(15);
  Ref backend_options = dict();
  backend_options.set_item(S::value_key, global(S::choice_default_source));
  backend_options.set_item(S::text_key, S::backend_note);
  f.at(16);
  inner.set_item(S::backend_input, entry(global(S::choice_kind_source), backend_options));
  f.at(17);
  Ref count_options = dict();
  count_options.set_item(S::value_key, int_constant<default_count>);
  count_options.set_item(S::lowest_key, int_constant<lowest_count>);
  count_options.set_item(S::highest_key, int_constant<highest_count>);
  count_options.set_item(S::step_key, int_constant<count_step>);
  count_options.set_item(S::text_key, S::count_note);
  f.at(18);
  inner.set_item(S::count_input, entry(S::count_kind, count_options));
  f.at(19);
  outer.set_item(S::input_group, inner);
  return outer;
}

constexpr Str locals[] = {S::cls};
}  // namespace

const FunctionDef describe_def = define<node_describe_inputs>({
    .name = S::node_describe_inputs,
    .qualname = S::describe_qualname,
    .line = 9,
    .segment = Seg::node_describe_inputs,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = locals,
});
}  // namespace nodes
