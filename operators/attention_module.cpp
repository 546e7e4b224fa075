// Module body of attention (print and map are the builtins it keeps). The
// lines it stands for:
//
//  3  from operator_base_module import operator_base
//  4  from decorator_module import forward_decorator
//  7  class attention_operator(operator_base):
//  8      def attention_operator_patch(self, target, extra_argument): ...
// 18      def attention_operator_build(self): ...
#include "attention.hpp"

namespace attention {
using namespace rt;

namespace {
constexpr Str patch_vars[] = {S::built_forward};
constexpr Str build_vars[] = {S::attention_kernel_call, S::attention_kernel};
constexpr Str forward_vars[] = {S::outer_scope, S::batch_size, S::head_width, S::head_count};
}  // namespace

ScopeType patch_scope{patch_vars};
ScopeType build_scope{build_vars};
ScopeType forward_scope{forward_vars};

namespace {

void body(Frame& f) {
  f.at(1);
  builtin(S::print);
  builtin(S::map);
  make_code({&patch_def, &build_def, &wrapper_def, &kernel_call_def, &forward_def, &regroup_def});

  f.at(3);
  import_from(S::operator_base_module, {S::operator_base});
  f.at(4);
  import_from(S::decorator_module, {S::forward_decorator});

  f.at(7);
  ClassBuilder cls(S::attention_operator, S::attention_operator, tuple({global(S::operator_base)}));
  f.at(8);
  cls.add(S::attention_operator_patch, make_function(patch_def));
  f.at(18);
  cls.add(S::attention_operator_build, make_function(build_def));
  f.at(7);
  cls.finish();
}

const ModuleSpec spec{string_table, nullptr, body};
}  // namespace
}  // namespace attention

PyMODINIT_FUNC PyInit_attention(void) { return rt::module_init(attention::spec); }
