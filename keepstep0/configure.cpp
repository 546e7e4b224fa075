// step_cache_setup.configure_step_cache(target, holder, source): the cache
// parameters of a preset and a level, recorded in the holder's settings,
// and the per-step model wrapper that reads the rest of them. The lines it
// stands for (second_value, third_value, holder_result, cache_enabled and
// cache_host are the wrapper's too):
//
//  23  def configure_step_cache(target, holder, source):
//  24      preset = source.preset
//  25      level = source.level
//  29      table = {
//  30          "flow": [0.15, 0.1, 1],
//  31          "flow-turbo": [1, 0, 1],
//  32          "flow-lite": [0.2, 0, 0.8]}
//  33      breakpoints = [0, 20.0, 100.0]
//  34      first_value = curves.curve_lookup(level, breakpoints, [0, table[preset][0], 3])
//  35      second_value = curves.curve_lookup(level, breakpoints, [0.2, table[preset][1], 0])
//  36      third_value = curves.curve_lookup(level, breakpoints, [0, table[preset][2], 1])
//  37      if level == 0:
//  38          first_value = 0
//  39      if not first_value > 0: return None
//  40      if "step_options" not in holder.cache_settings:
//  41          holder.cache_settings["step_options"] = {}
//  42      holder.cache_settings["step_options"]["cache_threshold"] = first_value
//  43      holder.cache_settings["step_options"]["cache_coefficients"] = COEFFICIENT_TABLE[preset]
//  44      holder.cache_settings["step_options"]["preset"] = preset
//  45      holder_result = holder.prepare("step_cache")
//  46      cache_enabled = "flow" in preset
//  48      if preset == "flow" or preset == "flow-turbo" or preset == "flow-lite":
//  49          cache_host = model_access.model_of(holder_result)
//  52          holder_result.set_forward(cached_forward_step)
//          else:
//  61          raise ValueError("unknown step-cache preset: " + f"{preset}")
//  63      def step_wrapper(model_function, call_inputs): ...
//          return step_wrapper
#include "keepstep0.hpp"

namespace keepstep0 {
namespace {
using namespace rt;

// The float values of the preset table.
const Constant flow_threshold{0.15}, flow_second{0.1};
const Constant lite_threshold{0.2}, lite_third{0.8};
// The level breakpoints of the curves, and the second curve at level 0.
const Constant low_level{20.0}, high_level{100.0};
const Constant start_share{0.2};

// curves.curve_lookup, read afresh at each use and before the call's
// arguments are, as the interpreter reads the function it calls.
Ref curve() { return global(S::curves).attr(S::curve_lookup); }

bool known_preset(Obj preset) {
  return strings_equal(preset, S::flow) || strings_equal(preset, S::flow_turbo) || strings_equal(preset, S::flow_lite);
}

Ref configure_step_cache(Frame& f, Obj /*target*/, Obj holder, Obj source) {
  Ref scope = configure_scope.make();
  Scope vars(scope);
  f.at(24);
  Ref preset = source.attr(S::preset);
  f.at(25);
  Ref level = source.attr(S::level);

  // Per preset: the threshold, the second and the third value at level 20.
  f.at(29);
  Ref table = dict();
  f.at(30);
  table.set_item(S::flow, list({flow_threshold, flow_second, int_constant<1>}));
  f.at(31);
  table.set_item(S::flow_turbo, list({int_constant<1>, int_constant<0>, int_constant<1>}));
  f.at(32);
  table.set_item(S::flow_lite, list({lite_threshold, int_constant<0>, lite_third}));
  f.at(33);
  Ref breakpoints = list({int_constant<0>, low_level, high_level});

  f.at(34);
  Ref first_curve = curve();
  Ref first_value =
      first_curve(level, breakpoints, list({int_constant<0>, table.item(preset).item(0), int_constant<3>}));
  f.at(35);
  Ref second_curve = curve();
  vars.set(kSecondValue,
           second_curve(level, breakpoints, list({start_share, table.item(preset).item(1), int_constant<0>})));
  f.at(36);
  Ref third_curve = curve();
  vars.set(kThirdValue,
           third_curve(level, breakpoints, list({int_constant<0>, table.item(preset).item(2), int_constant<1>})));
  f.at(37);
  if (eq_int(level, int_constant<0>, 0)) {
    f.at(38);
    first_value = Ref::borrow(int_constant<0>.get());
  }
  f.at(39);
  if (!gt(first_value, int_constant<0>)) return none();

  f.at(40);
  if (!holder.attr(S::cache_settings).contains(S::step_options)) {
    f.at(41);
    holder.attr(S::cache_settings).set_item(S::step_options, dict());
  }
  f.at(42);
  holder.attr(S::cache_settings).item(S::step_options).set_item(S::cache_threshold, first_value);
  // The value of an item assignment comes before its target.
  f.at(43);
  Ref coefficients = global(S::COEFFICIENT_TABLE).item(preset);
  holder.attr(S::cache_settings).item(S::step_options).set_item(S::cache_coefficients, coefficients);
  f.at(44);
  holder.attr(S::cache_settings).item(S::step_options).set_item(S::preset, preset);
  f.at(45);
  vars.set(kHolderResult, holder.method(S::prepare, S::prepare_tag));
  f.at(46);
  vars.set_flag(kCacheEnabled, preset.contains(S::enable_mark));

  f.at(48);
  if (known_preset(preset)) {
    // The model object the wrapper prepares, with this module's cached
    // forward step bound to it.
    f.at(49);
    vars.set(kCacheHost, global(S::model_access).method(S::model_of, vars.get(kHolderResult)));
    f.at(52);
    vars.get(kHolderResult).method(S::set_forward, global(S::cached_forward_step));
  } else {
    f.at(61);
    raise_object(Obj(PyExc_ValueError)(Obj(S::unknown_preset) + format(preset)));
  }
  f.at(63);
  return make_function(wrapper_def, {.scope = scope});
}

constexpr Str locals[] = {
    S::target,        S::holder,        S::source,      S::preset,       S::level,        S::table,    S::breakpoints,
    S::curve,         S::row,           S::first_value, S::second_value, S::third_value,  S::settings, S::options,
    S::holder_result, S::cache_enabled, S::cache_host,  S::message,      S::step_wrapper,
};
}  // namespace

const FunctionDef configure_def = define<configure_step_cache>({
    .name = S::configure_step_cache,
    .qualname = S::configure_qualname,
    .line = 23,
    .segment = Seg::configure_step_cache,
    .sig = {.nargs = 3, .nrequired = 3},
    .locals = locals,
});
}  // namespace keepstep0
