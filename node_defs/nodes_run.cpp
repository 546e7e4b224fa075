// node_definition.node_run(self, first_input, second_input, third_input):
// checks its inputs, prepares the node, has the backend registry select a
// backend for the model, bundles the model with the device and the backend,
// applies the patch and builds the result through the result builder. The
// lines it stands for:
//
// 29  def node_run(self, first_input, second_input: "str", third_input: "int"):
// 29      (second_input must be a str; count = third_input as an exact int)
// 31      if self.true_flag: self.prepare_method()
// 34      device_of = imported_name_2.current_device
// 37      device = device_of()
// 40      backend = imported_name_2.select_backend(second_input=second_input, first_input=first_input,
// 40                                               mode_key="select", input_key="all")
// 43      try:
// 44          backend.validate()
// 52          bundle_items = (first_input, device, backend)
// 53          bundle = imported_name_1(*bundle_items)
//         except:
// 54          raise
// 56      apply = plain_module.module_call_attr
// 58      applied = apply(second_input=second_input, third_input=count, mode_key="apply", input_key=count)
// 63      results = imported_name_5
// 63      outputs = results.result_attr_1(applied, bundle)
// 63      if outputs is None: raise RuntimeError("the patched model could not be built ...")
// 66      return results.result_attr_2(outputs)
#include "nodes.hpp"

namespace nodes {
namespace {
using namespace rt;

// The text input: a str or a subclass of it.
void check_text(Obj value, Str name) {
  if (PyUnicode_Check(value.get())) return;
  raise_message(PyExc_TypeError, S::text_type_message, string_at(S::node_run), string_at(name),
                Py_TYPE(value.get())->tp_name);
}

// The integer input: an exact int as it is; another object with an integer
// conversion is converted, and the conversion must give an exact int.
Ref integer_input(Obj value, Str name) {
  PyObject* p = value.get();
  if (PyLong_CheckExact(p)) return Ref::borrow(p);
  PyNumberMethods* number = Py_TYPE(p)->tp_as_number;
  if (number == nullptr || number->nb_int == nullptr) {
    raise_message(PyExc_TypeError, S::integer_type_message, string_at(S::node_run), string_at(name),
                  Py_TYPE(p)->tp_name);
  }
  Ref converted = Ref::steal(number->nb_int(p));
  if (!PyLong_CheckExact(converted.get())) {
    raise_message(PyExc_TypeError, S::integer_result_message, Py_TYPE(p)->tp_name, Py_TYPE(converted.get())->tp_name);
  }
  return converted;
}

Ref node_run(Frame& f, Obj self, Obj first_input, Obj second_input, Obj third_input) {
  f.at(29);
  check_text(second_input, S::backend_input);
  Ref count = integer_input(third_input, S::count_input);
  f.at(31);
  if (truth(self.attr(S::true_flag))) self.method(S::prepare_method);
  f.at(34);
  Ref device_of = global(S::backend_registry).attr(S::current_device);
  f.at(37);
  Ref device = device_of();
  f.at(40);
  Ref backend = call_kw(global(S::backend_registry).attr(S::select_backend),
                        {second_input, first_input, S::select_mode, S::select_value},
                        keywords<S::backend_input, S::model_input, S::mode_key, S::input_key>);
  Ref bundle;
  f.at(43);
  try_except(
      f,
      [&] {
        f.at(44);
        backend.method(S::validate);
        f.at(52);
        Ref bundle_items = tuple({first_input, device, backend});
        f.at(53);
        bundle = call_spread(global(S::bundle_maker), bundle_items, nullptr);
      },
      except_any(54, [&](Handled& handled) {
        f.at(54);
        handled.reraise();
      }));
  f.at(56);
  Ref apply = global(S::plain_module).attr(S::module_call_attr);
  f.at(58);
  Ref applied = call_kw(apply, {second_input, count, S::apply_mode, count},
                        keywords<S::backend_input, S::count_input, S::mode_key, S::input_key>);
  f.at(63);
  Ref results = global(S::result_builder);
  Ref outputs = results.method(S::build_outputs, applied, bundle);
  if (outputs.is_none()) raise_message(PyExc_RuntimeError, S::failure_text);
  f.at(66);
  return results.method(S::finish_result, outputs);
}

constexpr Str locals[] = {S::self,    S::model_input, S::backend_input, S::count_input, S::device,
                          S::backend, S::bundle,      S::applied,       S::outputs};
}  // namespace

const FunctionDef run_def = define<node_run>({
    .name = S::node_run,
    .qualname = S::run_qualname,
    .line = 29,
    .segment = Seg::node_run,
    .sig = {.nargs = 4, .nrequired = 4},
    .locals = locals,
});
}  // namespace nodes
