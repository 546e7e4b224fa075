// attention_operator.attention_operator_patch and attention_operator_build,
// with the small functions they make. The lines they stand for:
//
//  8  def attention_operator_patch(self, target, extra_argument):
//         try:
// 10          import kernel_package
// 11          built_forward = self.attention_operator_build()
// 12          def attention_override_wrapper(host_function, *args, **kwargs):
// 13              return built_forward.call_entry(*args, **kwargs)
// 14          target.option_table["section_key"]["override_key"] = attention_override_wrapper
// 15      except ImportError:
// 16          print(notice)  # the package is missing, fails to load, or has no attention_kernel
//
// 18  def attention_operator_build(self):
// 19      from kernel_package import attention_kernel
// 20      def attention_kernel_call(query, key, value, kernel_flag=False, kernel_mask=None, kernel_layout="BSHD"):
// 21          return attention_kernel(query, key, value, kernel_flag=kernel_flag, kernel_mask=kernel_mask,
//                                     kernel_layout=kernel_layout)
// 23      @forward_decorator
// 23      def attention_forward(query, key, value, head_count, ...): ...
//         return attention_forward
#include "attention.hpp"

namespace attention {
namespace {
using namespace rt;

// The defaults that attention_kernel_call and attention_forward are defined
// with.
const ConstantTuple kernel_call_defaults{Py_False, Py_None, S::layout_for_packed_inputs};
const ConstantTuple forward_defaults{Py_None, Py_None, Py_False, Py_False};

// The package itself is absent (or blocked in the module table), as opposed
// to present but failing while it initialises.
bool package_absent(Obj error) {
  if (!isinstance(error, PyExc_ModuleNotFoundError)) return false;
  Ref missing = getattr(error, S::name, Py_None);
  return strings_equal(missing, S::kernel_package);
}

Ref attention_operator_patch(Frame& f, Obj self, Obj target, Obj /*extra_argument*/) {
  f.at(8);
  Ref scope_object = patch_scope.make();
  Scope scope(scope_object);
  Ref kernel_package;
  try_except(
      f,
      [&] {
        f.at(10);
        kernel_package = import_module(S::kernel_package);
        f.at(11);
        scope.set(kBuiltForward, self.method(S::attention_operator_build));
        f.at(12);
        Ref wrapper = make_function(wrapper_def, {.scope = scope_object});
        f.at(14);
        target.attr(S::option_table).item(S::section_key).set_item(S::override_key, wrapper);
      },
      except(15, PyExc_ImportError, [&](Obj error) {
        f.at(16);
        // Still unbound: the import of line 10 failed. An import error while
        // the package initialises is not a missing package.
        Str notice = S::missing_package_notice;
        if (kernel_package.empty()) {
          if (!package_absent(error)) notice = S::unloadable_package_notice;
        } else if (!hasattr(kernel_package, S::attention_kernel)) {
          notice = S::kernel_missing_notice;
        }
        builtin(S::print)(notice);
      }));
  return none();
}

// Installed in the host's option table: drops the host's own function and
// hands everything else to the built replacement.
Ref attention_override_wrapper(Frame& f, Obj /*host_function*/, Obj args, Obj kwargs) {
  f.at(13);
  Ref built_forward = Scope(f.scope()).get(kBuiltForward);
  return call_spread(built_forward.attr(S::call_entry), args, kwargs);
}

Ref attention_operator_build(Frame& f, Obj /*self*/) {
  f.at(18);
  Ref scope_object = build_scope.make();
  Scope scope(scope_object);
  f.at(19);
  Ref package = import_module(S::kernel_package, {S::attention_kernel});
  scope.set(kKernel, import_name(package, S::attention_kernel));
  f.at(20);
  scope.set(kKernelCall, make_function(kernel_call_def, {.scope = scope_object, .defaults = kernel_call_defaults}));
  f.at(23);
  Ref decorator = global(S::forward_decorator);
  Ref forward = make_function(forward_def, {.scope = scope_object, .defaults = forward_defaults});
  return decorator(forward);
}

Ref attention_kernel_call(Frame& f, Obj query, Obj key, Obj value, Obj kernel_flag, Obj kernel_mask,
                          Obj kernel_layout) {
  f.at(21);
  Ref kernel = Scope(f.scope()).get(kKernel);
  return call_kw(kernel, {query, key, value, kernel_flag, kernel_mask, kernel_layout},
                 keywords<S::kernel_flag, S::kernel_mask, S::kernel_layout>);
}

constexpr Str patch_locals[] = {
    S::self, S::target, S::extra_argument, S::kernel_package, S::attention_override_wrapper, S::built_forward};
constexpr Str wrapper_locals[] = {S::host_function, S::args, S::kwargs};
constexpr Str build_locals[] = {S::self, S::attention_kernel, S::attention_kernel_call, S::attention_forward};
constexpr Str kernel_call_locals[] = {S::query, S::key, S::value, S::kernel_flag, S::kernel_mask, S::kernel_layout};
}  // namespace

const FunctionDef patch_def = define<attention_operator_patch>({
    .name = S::attention_operator_patch,
    .qualname = S::patch_qualname,
    .line = 8,
    .segment = Seg::attention_operator_patch,
    .sig = {.nargs = 3, .nrequired = 3},
    .locals = patch_locals,
});

const FunctionDef wrapper_def = define<attention_override_wrapper>({
    .name = S::attention_override_wrapper,
    .qualname = S::wrapper_qualname,
    .line = 12,
    .segment = Seg::attention_override_wrapper,
    .sig = {.nargs = 1, .nrequired = 1, .star_args = true, .star_kwargs = true},
    .locals = wrapper_locals,
});

const FunctionDef build_def = define<attention_operator_build>({
    .name = S::attention_operator_build,
    .qualname = S::build_qualname,
    .line = 18,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = build_locals,
});

const FunctionDef kernel_call_def = define<attention_kernel_call>({
    .name = S::attention_kernel_call,
    .qualname = S::kernel_call_qualname,
    .line = 20,
    .sig = {.nargs = 6, .nrequired = 3},
    .locals = kernel_call_locals,
});

}  // namespace attention
