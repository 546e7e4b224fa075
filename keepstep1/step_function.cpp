// setup_step_cache_inner(model_call, extra_keywords), made and installed by
// setup_step_cache: called by the host for every evaluation of the model.
// It finds the step in the schedule, clears the cache state of the routine
// at the first step of a run, writes the per-step options the routines read
// and calls the model with the override active. The lines it stands for
// (options: model_keywords[options], read afresh at every use):
//
// 136  def setup_step_cache_inner(model_call, extra_keywords):
// 137      paired_additions = extra_keywords[paired_additions]
// 138      schedule_value = extra_keywords[schedule_value]
// 139      model_keywords = extra_keywords[model_keywords]
// 140      pass_kinds = extra_keywords[pass_kinds]
// 142      schedule = options[step_schedule]
// 143      matches = (schedule == schedule_value[0]).match_positions()
// 144      if len(matches) > 0:
// 145          step = matches.as_scalar()
//          else:
// 147          step = 0
// 148          for index in range(len(schedule) - 1):
// 150              if (schedule[index] - schedule_value[0]) * (schedule[index + 1] - schedule_value[0]) <= 0:
// 151                  step = index
//                      break
// 154      if step == 0:                       # the state goes where the routines keep it:
//              if uses_keyed_state:            # on the object they are bound to
// 157              if 1 in pass_kinds and hasattr(component.bind_target, keyed_state):
// 158                  del component.bind_target.keyed_state
//              else:
// 160              if hasattr(component.bind_target, accumulated_change):
// 161                  del component.bind_target.accumulated_change
// 163      last_step = len(schedule) - 1
// 164      first_cached_step = options[first_cached_step]
// 165      last_cached_step = options[last_cached_step]
// 166      if last_cached_step < 0:
// 167          last_cached_step = last_step + last_cached_step
// 168      if step >= int(last_step * options[warmup_fraction]) and first_cached_step <= step <= last_cached_step:
// 169          options[cache_enabled] = True
//          else:
// 171          options[cache_enabled] = False
// 172      factor_count = (len(options[step_factors]) // 2
//                          if halving_marker_a in model_kind or halving_marker_b in model_kind
//                          else len(options[step_factors]))
// 173      options[step_index] = (step if last_step == factor_count
//                                 else int(step * ((factor_count - 1) / (len(schedule) - 2))))
// 174      if kind_844_marker in model_kind:
// 175          half_count = len(options[step_factors]) // 2
// 176          assert last_step == half_count, f"{assert_before}{half_count}{assert_after}"
// 178      options[last_step] = last_step
// 179      with override:
// 180          return model_call(paired_additions, schedule_value, **model_keywords)
#include "keepstep1.hpp"

namespace keepstep1 {
namespace {
using namespace rt;

// The options mapping of the call: the entry options of its keywords,
// looked up afresh for every access.
Ref options_of(Obj model_keywords) { return model_keywords.item(S::options); }

// Lines 143-151: the position of the current value in the schedule: where
// it stands, else the first pair of neighbours around it, else 0.
Ref step_of(Frame& f, Obj schedule, Obj schedule_value) {
  f.at(143);
  Ref matches = compare(schedule, schedule_value.item(0), Py_EQ).method(S::match_positions);
  f.at(144);
  if (length(matches) > 0) {
    f.at(145);
    return matches.method(S::as_scalar);
  }
  f.at(147);
  Ref step = integer(0);
  f.at(148);
  Py_ssize_t pairs = length(schedule) - 1;
  for (Py_ssize_t n = 0; n < pairs; ++n) {
    Ref index = integer(n);
    f.at(150);
    Ref below = schedule.item(index);
    below = below - schedule_value.item(0);
    Ref above = schedule.item(add_int(index, 1));
    above = above - schedule_value.item(0);
    if (le(below * above, int_constant<0>)) {
      f.at(151);
      return index;
    }
    f.at(148);
  }
  return step;
}

// Lines 154-161: a run starts, so the state of the last run goes. The
// routines keep their state on the object they are bound to, the
// component's bind_target, so that is where it is cleared.
void clear_state(Frame& f, const Scope& outer, Obj pass_kinds) {
  if (outer.flag(kUsesKeyedState)) {
    f.at(157);
    if (pass_kinds.contains(int_constant<1>)) {
      Ref holder = outer.get(kComponent).attr(S::bind_target);
      if (hasattr(holder, S::keyed_state)) {
        f.at(158);
        delattr(holder, S::keyed_state);
      }
    }
  } else {
    f.at(160);
    Ref holder = outer.get(kComponent).attr(S::bind_target);
    if (hasattr(holder, S::accumulated_change)) {
      f.at(161);
      delattr(holder, S::accumulated_change);
    }
  }
}

// Line 172: how many step factors the schedule maps onto; kinds that hold
// two factors per step use half the list.
Ref factor_count_of(Obj model_kind, Obj model_keywords) {
  bool halved = model_kind.contains(S::halving_marker_a) || model_kind.contains(S::halving_marker_b);
  Py_ssize_t n = length(options_of(model_keywords).item(S::step_factors));
  return integer(static_cast<long>(halved ? n / 2 : n));
}

// Line 176: the factor rows of this kind must give one pair per step.
void check_pairs(Frame& f, Obj last_step, Py_ssize_t half_count) {
  f.at(176);
  if (!assertions_enabled()) return;
  Ref half = integer(static_cast<long>(half_count));
  if (truth(compare(last_step, half, Py_EQ))) return;
  raise_assertion(Obj(S::assert_before) + format(half) + Obj(S::assert_after));
}

Ref setup_step_cache_inner(Frame& f, Obj model_call, Obj extra_keywords) {
  Scope outer(f.scope());
  f.at(137);
  Ref paired_additions = extra_keywords.item(S::paired_additions);
  f.at(138);
  Ref schedule_value = extra_keywords.item(S::schedule_value);
  f.at(139);
  Ref model_keywords = extra_keywords.item(S::model_keywords);
  f.at(140);
  Ref pass_kinds = extra_keywords.item(S::pass_kinds);
  f.at(142);
  Ref schedule = options_of(model_keywords).item(S::step_schedule);
  Ref step = step_of(f, schedule, schedule_value);

  f.at(154);
  if (eq_int(step, int_constant<0>, 0)) clear_state(f, outer, pass_kinds);

  f.at(163);
  Ref last_step = integer(static_cast<long>(length(schedule) - 1));
  f.at(164);
  Ref first_cached_step = options_of(model_keywords).item(S::first_cached_step);
  f.at(165);
  Ref last_cached_step = options_of(model_keywords).item(S::last_cached_step);
  f.at(166);
  if (lt(last_cached_step, int_constant<0>)) {
    f.at(167);
    last_cached_step = last_step + last_cached_step;
  }
  f.at(168);
  bool enabled = ge(step, int_of(last_step * options_of(model_keywords).item(S::warmup_fraction))) &&
                 le(first_cached_step, step) && le(step, last_cached_step);
  f.at(enabled ? 169 : 171);
  options_of(model_keywords).set_item(S::cache_enabled, enabled ? Py_True : Py_False);

  f.at(172);
  Ref factor_count = factor_count_of(outer.get(kModelKind), model_keywords);
  f.at(173);
  Ref step_index;
  if (truth(compare(last_step, factor_count, Py_EQ))) {
    step_index = step;
  } else {
    Ref spread = subtract_int(factor_count, 1) / integer(static_cast<long>(length(schedule) - 2));
    step_index = int_of(step * spread);
  }
  options_of(model_keywords).set_item(S::step_index, step_index);

  f.at(174);
  if (outer.get(kModelKind).contains(S::kind_844_marker)) {
    f.at(175);
    Py_ssize_t half_count = length(options_of(model_keywords).item(S::step_factors)) / 2;
    check_pairs(f, last_step, half_count);
  }
  f.at(178);
  options_of(model_keywords).set_item(S::last_step, last_step);

  f.at(179);
  Ref result;
  with(f, outer.get(kOverride), 179, 179, [&](Obj) {
    f.at(180);
    result = call_star(model_call, {paired_additions, schedule_value}, model_keywords);
  });
  return result.empty() ? none() : result;
}

constexpr Str locals[] = {
    S::model_call, S::extra_keywords,    S::paired_additions, S::schedule_value, S::model_keywords,
    S::pass_kinds, S::schedule,          S::matches,          S::step,           S::index,
    S::last_step,  S::first_cached_step, S::last_cached_step, S::factor_count,   S::half_count,
};
}  // namespace

const FunctionDef step_function_def = define<setup_step_cache_inner>({
    .name = S::setup_step_cache_inner,
    .qualname = S::setup_inner_qualname,
    .line = 136,
    .segment = Seg::setup_step_cache_inner,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = locals,
});
}  // namespace keepstep1
