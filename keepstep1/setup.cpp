// multi_step_cache.setup_step_cache(self, model_handle, cache_config): the
// cache options of a percentage and a model kind, written into the model's
// options; the routine that serves the kind, put in place of an entry of
// the model's component; and the per-step function that the model calls.
// The lines it stands for (options: model_handle.handle_settings[options],
// read afresh at every use):
//
//  54  def setup_step_cache(self, model_handle, cache_config):
//  55      model_kind = cache_config.model_kind
//  56      cache_percent = cache_config.cache_percent
//          kind_scale = 6
//  59      cache_fraction = cache_percent / 100.0
//  60      threshold_value = 0.3 * cache_fraction
//  61      warmup_value = 0.3 * (1 - cache_fraction)
//  62      skip_limit = kind_scale * cache_fraction
//  65      if not threshold_value > 0:
//              return None
//  66      if options not in model_handle.handle_settings:
//  67          model_handle.handle_settings[options] = {}
//  68      options[change_threshold] = threshold_value
//  69      options[warmup_fraction] = warmup_value
//  70      factor_row = step_factor_table[model_kind]
//  71      factor_list = tensor_lib.from_array(factor_row).to_sequence()
//  72      options[step_factors] = factor_list
//  73      options[max_consecutive_skips] = skip_limit
//  74      options[first_cached_step] = 0
//  75      options[last_cached_step] = -1
//  76      component = model_handle.fetch_component(component_key)
//  78      if model_kind in (kind_primary_a, kind_primary_b):
//  79          uses_keyed_state = False
//  80          override = setup_target.make_override(
//  82              component, primary_entry=cached_forward_primary.bind_to(component.bind_target))
//  84      elif model_kind == kind_844:                      # the same three statements with
//              ...                                           # False, step_routine_844, primary_entry
//  90      elif model_kind == kind_secondary:                # False, cached_forward_secondary, primary_entry
//  96      elif model_kind in (kind_736_a, kind_736_b):      # True, step_routine_736, primary_entry
// 102      elif model_kind in (kind_637_a, kind_637_b, kind_637_c, kind_637_d):
//              ...                                           # True, step_routine_637, primary_entry
// 108      elif model_kind in (kind_637_e, kind_637_i, kind_637_f, kind_637_g, kind_637_h):
//              ...                                           # True, step_routine_637, primary_entry
// 114      elif model_kind in (kind_497_b, kind_497_a):      # False, step_routine_497, alternate_entry
// 120      elif model_kind in (kind_981_a, kind_981_b):      # True, step_routine_981, alternate_entry
//          else:
// 134          raise ValueError(f"{kind_error_message}{model_kind}")
// 136      def setup_step_cache_inner(model_call, extra_keywords): ...
// 182      model_handle.install_step_function(setup_step_cache_inner)
#include "keepstep1.hpp"

namespace keepstep1 {
namespace {
using namespace rt;

// What a cache percent of 100 makes the change threshold and the limit of
// consecutive skips; a percent is a share of 100.0.
const Constant threshold_scale{0.3};
constexpr auto full_skip_limit = int_constant<6>;
const Constant hundred{100.0};

// The keyword of make_override that a group binds its routine under.
enum class Entry { primary, alternate };

Obj keyword_of(Entry entry) {
  if (entry == Entry::alternate) return keywords<S::alternate_entry>;
  return keywords<S::primary_entry>;
}

// One dispatch group: where its statements stand (the test of the kind,
// the flag, the override's statement and the binding of its routine), the
// kinds it serves, the routine it binds and under which keyword of
// make_override.
struct Group {
  int test, flag, override, bound;
  std::initializer_list<Str> kinds;
  bool uses_keyed_state;
  Str routine;
  Entry entry;
};

const Group groups[] = {
    {.test = 78,
     .flag = 79,
     .override = 80,
     .bound = 82,
     .kinds = {S::kind_primary_a, S::kind_primary_b},
     .uses_keyed_state = false,
     .routine = S::cached_forward_primary,
     .entry = Entry::primary},
    {.test = 84,
     .flag = 85,
     .override = 86,
     .bound = 88,
     .kinds = {S::kind_844},
     .uses_keyed_state = false,
     .routine = S::step_routine_844,
     .entry = Entry::primary},
    {.test = 90,
     .flag = 91,
     .override = 92,
     .bound = 94,
     .kinds = {S::kind_secondary},
     .uses_keyed_state = false,
     .routine = S::cached_forward_secondary,
     .entry = Entry::primary},
    {.test = 96,
     .flag = 97,
     .override = 98,
     .bound = 100,
     .kinds = {S::kind_736_a, S::kind_736_b},
     .uses_keyed_state = true,
     .routine = S::step_routine_736,
     .entry = Entry::primary},
    {.test = 102,
     .flag = 103,
     .override = 104,
     .bound = 106,
     .kinds = {S::kind_637_a, S::kind_637_b, S::kind_637_c, S::kind_637_d},
     .uses_keyed_state = true,
     .routine = S::step_routine_637,
     .entry = Entry::primary},
    {.test = 108,
     .flag = 109,
     .override = 110,
     .bound = 112,
     .kinds = {S::kind_637_e, S::kind_637_i, S::kind_637_f, S::kind_637_g, S::kind_637_h},
     .uses_keyed_state = true,
     .routine = S::step_routine_637,
     .entry = Entry::primary},
    {.test = 114,
     .flag = 115,
     .override = 116,
     .bound = 118,
     .kinds = {S::kind_497_b, S::kind_497_a},
     .uses_keyed_state = false,
     .routine = S::step_routine_497,
     .entry = Entry::alternate},
    {.test = 120,
     .flag = 121,
     .override = 122,
     .bound = 124,
     .kinds = {S::kind_981_a, S::kind_981_b},
     .uses_keyed_state = true,
     .routine = S::step_routine_981,
     .entry = Entry::alternate},
};

const Group* group_of(Frame& f, Obj model_kind) {
  for (const Group& g : groups) {
    f.at(g.test);
    for (Str kind : g.kinds) {
      if (strings_equal(model_kind, kind)) return &g;
    }
  }
  return nullptr;
}

// The options mapping of the handle, read afresh for every use.
Ref options_of(Obj model_handle) { return model_handle.attr(S::handle_settings).item(S::options); }

// The override that puts the group's routine, bound to the component's
// target, in place of the component's entry.
void install_override(Frame& f, const Group& g, const Scope& vars) {
  f.at(g.flag);
  vars.set_flag(kUsesKeyedState, g.uses_keyed_state);
  f.at(g.override);
  Ref make_override = global(S::setup_target).attr(S::make_override);
  f.at(g.bound);
  Ref bind_to = binder_of(global(g.routine));
  Ref bound = bind_to(vars.get(kComponent).attr(S::bind_target));
  f.at(g.override);
  vars.set(kOverride, call_kw(make_override, {vars.get(kComponent), bound}, keyword_of(g.entry)));
}

Ref setup_step_cache(Frame& f, Obj /*self*/, Obj model_handle, Obj cache_config) {
  f.at(54);
  Ref scope = setup_scope.make();
  Scope vars(scope);
  f.at(55);
  vars.set(kModelKind, cache_config.attr(S::model_kind));
  f.at(56);
  Ref cache_percent = cache_config.attr(S::cache_percent);
  Obj kind_scale = full_skip_limit;
  f.at(59);
  Ref cache_fraction = cache_percent / hundred;
  f.at(60);
  Ref threshold_value = Obj(threshold_scale) * cache_fraction;
  f.at(61);
  Ref warmup_value = Obj(threshold_scale) * int_subtract(1, cache_fraction);
  f.at(62);
  Ref skip_limit = kind_scale * cache_fraction;
  f.at(65);
  if (!gt(threshold_value, int_constant<0>)) return none();

  f.at(66);
  if (!model_handle.attr(S::handle_settings).contains(S::options)) {
    f.at(67);
    model_handle.attr(S::handle_settings).set_item(S::options, dict());
  }
  f.at(68);
  options_of(model_handle).set_item(S::change_threshold, threshold_value);
  f.at(69);
  options_of(model_handle).set_item(S::warmup_fraction, warmup_value);
  f.at(70);
  Ref factor_row = global(S::step_factor_table).item(vars.get(kModelKind));
  f.at(71);
  Ref factor_list = global(S::tensor_lib).method(S::from_array, factor_row).method(S::to_sequence);
  f.at(72);
  options_of(model_handle).set_item(S::step_factors, factor_list);
  f.at(73);
  options_of(model_handle).set_item(S::max_consecutive_skips, skip_limit);
  f.at(74);
  options_of(model_handle).set_item(S::first_cached_step, int_constant<0>);
  f.at(75);
  options_of(model_handle).set_item(S::last_cached_step, int_constant<-1>);
  f.at(76);
  vars.set(kComponent, model_handle.method(S::fetch_component, S::component_key));

  const Group* group = group_of(f, vars.get(kModelKind));
  if (group == nullptr) {
    f.at(134);
    raise_object(Obj(PyExc_ValueError)(Obj(S::kind_error_message) + format(vars.get(kModelKind))));
  }
  install_override(f, *group, vars);

  f.at(136);
  Ref step_function = make_function(step_function_def, {.scope = scope});
  f.at(182);
  model_handle.method(S::install_step_function, step_function);
  return none();
}

constexpr Str locals[] = {
    S::self,       S::model_handle,   S::cache_config,     S::cache_percent,
    S::kind_scale, S::cache_fraction, S::threshold_value,  S::warmup_value,
    S::skip_limit, S::factor_row,     S::factor_list,      S::setup_step_cache_inner,
    S::override,   S::component,      S::uses_keyed_state, S::model_kind,
};
}  // namespace

const FunctionDef setup_def = define<setup_step_cache>({
    .name = S::setup_step_cache,
    .qualname = S::setup_qualname,
    .line = 54,
    .segment = Seg::setup_step_cache,
    .sig = {.nargs = 3, .nrequired = 3},
    .locals = locals,
});
}  // namespace keepstep1
