// update_cache_state(state, value), made by each run of cached_forward_step:
// scores the relative change of a block's input since its last update and
// decides whether the block must be computed. The lines it stands for
// (threshold and coefficients are the enclosing call's):
//
// 191  def update_cache_state(state, value):
// 192      if state["previous_input"] is not None:
// 193          try:
// 194              state["accumulated_change"] += compute_step_score(
//                      coefficients, magnitude(value - state["previous_input"]) / magnitude(state["previous_input"]))
// 195              if state["accumulated_change"] < threshold:
// 196                  state["should_compute"] = False
//                  else:
// 198                  state["should_compute"] = True
// 199                  state["accumulated_change"] = 0
// 200          except Exception:
// 201              state["should_compute"] = True
// 202              state["accumulated_change"] = 0
// 203      state["previous_input"] = value
#include "keepstep0.hpp"

namespace keepstep0 {
namespace {
using namespace rt;

// The size of a change: the mean of the absolute values.
Ref magnitude(Obj v) { return v.method(S::absolute).method(S::mean); }

Ref update_cache_state(Frame& f, Obj state, Obj value) {
  Scope outer(f.scope());
  f.at(192);
  if (!state.item(S::previous_input).is_none()) {
    f.at(193);
    try_except(
        f,
        [&] {
          f.at(194);
          Ref old = state.item(S::accumulated_change);
          Ref score_of = global(S::compute_step_score);
          Ref coefficients = outer.get(kCoefficients);
          Ref change = magnitude(value - state.item(S::previous_input));
          Ref ratio = change / magnitude(state.item(S::previous_input));
          old += score_of(coefficients, ratio);
          state.set_item(S::accumulated_change, old);
          f.at(195);
          Ref accumulated = state.item(S::accumulated_change);
          if (lt(accumulated, outer.get(kThreshold))) {
            f.at(196);
            state.set_item(S::should_compute, Py_False);
          } else {
            f.at(198);
            state.set_item(S::should_compute, Py_True);
            f.at(199);
            state.set_item(S::accumulated_change, int_constant<0>);
          }
        },
        // A change that cannot be measured counts as a large one. Only
        // ordinary errors: an interrupt or an exit must reach the host.
        except(200, PyExc_Exception, [&] {
          f.at(201);
          state.set_item(S::should_compute, Py_True);
          f.at(202);
          state.set_item(S::accumulated_change, int_constant<0>);
        }));
  }
  f.at(203);
  state.set_item(S::previous_input, value);
  return none();
}

constexpr Str locals[] = {S::state, S::value};
}  // namespace

const FunctionDef update_def = define<update_cache_state>({
    .name = S::update_cache_state,
    .qualname = S::update_qualname,
    .line = 191,
    .segment = Seg::update_cache_state,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = locals,
});
}  // namespace keepstep0
