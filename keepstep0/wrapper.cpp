// step_wrapper(model_function, call_inputs), made by configure_step_cache:
// called by the host once per sampling step around the model call. It
// finds the step in the schedule, prepares the model object when a run
// starts, and returns what the model function returns. The lines it stands
// for (cache_enabled, cache_host and third_value are the enclosing call's):
//
//  63  def step_wrapper(model_function, call_inputs):
//  64      x = call_inputs["input"]
//  65      step = call_inputs["timestep"]
//  66      cond = call_inputs["c"]
//  68      schedule = cond["step_options"]["sample_schedule"]
//  69      matches = (schedule == step[0]).nonzero_indices()
//  70      if len(matches) > 0:
//  71          step_index = matches.scalar_value()
//          else:
//  73          step_index = 0
//  74          for j in range(len(schedule) - 1):
//  75              if (schedule[j] - step[0]) * (schedule[j + 1] - step[0]) <= 0:
//  76                  step_index = j
//                      break
//  80      if step_index == 0:
//  80          options = cond["step_options"]
//  81          if cache_enabled:
//  82              if hasattr(cache_host, "cache_state"):
//  83                  cache_host.cache_state = <a fresh cache-state table>
//  84          cache_host.accumulated_change = 0
//  88          share = cache_host.step_weight / len(schedule)
//  89          options["step_share"] = share
//  91          options["cache_active"] = True
//  94          if third_value < options["step_share"]:
//  96              options["cache_active"] = False
//  85      with steparray.inference_mode():  # its exit at 100, a failure inside at 101
//  86          result = model_function(x, step, **cond)
//          return result
#include "keepstep0.hpp"

namespace keepstep0 {
namespace {
using namespace rt;

// The position of the step in the schedule: an entry equal to it, else the
// lower end of the first pair of entries around it, else 0.
Ref index_in_schedule(Frame& f, Obj schedule, Obj step) {
  f.at(69);
  Ref matches = compare(schedule, step.item(0), Py_EQ).method(S::nonzero_indices);
  f.at(70);
  if (length(matches) > 0) {
    f.at(71);
    return matches.method(S::scalar_value);
  }
  f.at(73);
  Ref step_index = Ref::borrow(int_constant<0>.get());
  f.at(74);
  Ref pairs = Obj(reinterpret_cast<PyObject*>(&PyRange_Type))(integer(length(schedule) - 1));
  for_each(f, 74, pairs, [&](Obj j) {
    f.at(75);
    Ref below = schedule.item(j);
    below = below - step.item(0);
    Ref above = schedule.item(add_int(j, 1));
    above = above - step.item(0);
    if (!le(below * above, int_constant<0>)) return Loop::go_on;
    f.at(76);
    step_index = Ref::borrow(j.get());
    return Loop::stop;
  });
  return step_index;
}

// A new run starts: the last run's cache state goes (a complete fresh
// table, so that every step of the new run finds both records), and the
// run's options say whether its steps may be reused at all.
void start_run(Frame& f, const Scope& outer, Obj options, Obj schedule) {
  f.at(81);
  if (outer.flag(kCacheEnabled)) {
    f.at(82);
    if (hasattr(outer.get(kCacheHost), S::cache_state)) {
      f.at(83);
      outer.get(kCacheHost).set_attr(S::cache_state, new_cache_table());
    }
  }
  f.at(84);
  outer.get(kCacheHost).set_attr(S::accumulated_change, int_constant<0>);
  // The share of the run one model call stands for; a run so short that
  // one call is more than the reusable share reuses nothing.
  f.at(88);
  Ref share = outer.get(kCacheHost).attr(S::step_weight);
  share = share / integer(length(schedule));
  f.at(89);
  options.set_item(S::step_share, share);
  f.at(91);
  options.set_item(S::cache_active, Py_True);
  f.at(94);
  Ref share_bound = outer.get(kThirdValue);
  if (lt(share_bound, options.item(S::step_share))) {
    f.at(96);
    options.set_item(S::cache_active, Py_False);
  }
}

Ref step_wrapper(Frame& f, Obj model_function, Obj call_inputs) {
  Scope outer(f.scope());
  f.at(64);
  Ref x = call_inputs.item(S::input_key);
  f.at(65);
  Ref step = call_inputs.item(S::timestep);
  f.at(66);
  Ref cond = call_inputs.item(S::conditioning_key);
  f.at(68);
  Ref schedule = cond.item(S::step_options).item(S::sample_schedule);
  Ref step_index = index_in_schedule(f, schedule, step);

  // Only the first step of a run prepares it; every step calls the model.
  f.at(80);
  if (eq_int(step_index, int_constant<0>, 0)) start_run(f, outer, cond.item(S::step_options), schedule);
  f.at(85);
  Ref result;
  with(f, global(S::steparray).method(S::inference_mode), 100, 101, [&](Obj) {
    f.at(86);
    result = call_star(model_function, {x, step}, cond);
  });
  return result.empty() ? none() : result;
}

constexpr Str locals[] = {
    S::model_function, S::call_inputs, S::x, S::step, S::cond, S::schedule, S::matches, S::step_index, S::j, S::result,
};
}  // namespace

const FunctionDef wrapper_def = define<step_wrapper>({
    .name = S::step_wrapper,
    .qualname = S::wrapper_qualname,
    .line = 63,
    .segment = Seg::step_wrapper,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = locals,
});
}  // namespace keepstep0
