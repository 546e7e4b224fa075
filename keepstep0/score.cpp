// compute_step_score(coefficients, x): the polynomial of the coefficients
// (highest power first) at x, summed onto the array library's accumulator.
// The lines it stands for:
//
// 106  def compute_step_score(coefficients, x):
// 107      result = steparray.make_accumulator(x)
// 108      for i, c in enumerate(coefficients):
// 109          result += c * x ** (len(coefficients) - 1 - i)
// 110      return result
#include "keepstep0.hpp"

namespace keepstep0 {
namespace {
using namespace rt;

Ref compute_step_score(Frame& f, Obj coefficients, Obj x) {
  f.at(107);
  Ref result = global(S::steparray).method(S::make_accumulator, x);
  for_each_indexed(f, 108, coefficients, [&](Obj i, Obj c) {
    f.at(109);
    Ref exponent = integer(static_cast<long>(length(coefficients)) - 1) - i;
    result += c * power(x, exponent);
  });
  f.at(110);
  return result;
}

constexpr Str locals[] = {S::coefficients, S::x, S::result, S::i, S::c};
}  // namespace

const FunctionDef score_def = define<compute_step_score>({
    .name = S::compute_step_score,
    .qualname = S::compute_step_score,
    .line = 106,
    .segment = -1,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = locals,
});
}  // namespace keepstep0
