// Argument binding of module routines.
#include <cstdint>

#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"
#include "runtime/function.hpp"

namespace rt {

namespace {

[[noreturn]] void count_error(PyObject* func_name, int qualifier, Py_ssize_t bound, Py_ssize_t given) {
  raise(PyExc_TypeError, text(T::count_message), func_name, text(qualifier), bound, bound == 1 ? "" : "s", given,
        given == 1 ? text(T::count_was) : text(T::count_were));
}

// The count error for too few positional arguments (given = the number of
// leading parameters that have a value).
[[noreturn]] void too_few(const Signature& sig, PyObject* func_name, Py_ssize_t given) {
  bool exact = !sig.star_args && sig.nrequired == sig.nargs;
  count_error(func_name, exact ? T::count_exactly : T::count_at_least, sig.nrequired, given);
}

[[noreturn]] void too_many(const Signature& sig, PyObject* func_name, Py_ssize_t given) {
  bool exact = sig.nrequired == sig.nargs;
  count_error(func_name, exact ? T::count_exactly : T::count_at_most, sig.nargs, given);
}

// The slot that keyword `key` names, or -1. Positional-only parameters are
// not reachable by keyword. Identity first: keywords are usually interned.
int find_keyword(const Signature& sig, std::span<const Str> names, PyObject* key) {
  int end = sig.nargs + sig.nkwonly;
  for (int i = sig.nposonly; i < end; ++i) {
    if (string_at(names[i]) == key) return i;
  }
  for (int i = sig.nposonly; i < end; ++i) {
    int r = PyUnicode_Compare(string_at(names[i]), key);
    if (r == 0) return i;
    if (r == -1 && PyErr_Occurred()) fail();
  }
  return -1;
}

int kwargs_slot(const Signature& sig) { return sig.nargs + sig.nkwonly + (sig.star_args ? 1 : 0); }

// After bind_positional: a slot that position filled is not empty, while a
// keyword-only slot stays empty however many arguments *args took.
void bind_keyword(const Signature& sig, PyObject* func_name, std::span<const Str> names, PyObject* key, PyObject* value,
                  Ref* slots) {
  if (!PyUnicode_Check(key)) raise(PyExc_TypeError, text(T::keyword_not_string), func_name);
  int i = find_keyword(sig, names, key);
  if (i >= 0) {
    if (!slots[i].empty()) raise(PyExc_TypeError, text(T::keyword_twice), func_name, key);
    slots[i] = Ref::borrow(value);
    return;
  }
  if (sig.ignore_unknown) return;
  if (sig.star_kwargs) {
    Ref& collected = slots[kwargs_slot(sig)];
    // A str subclass can hash or compare by code of its own, which can fail.
    int present = PyDict_Contains(collected.get(), key);
    if (present < 0) fail();
    if (present == 1) raise(PyExc_TypeError, text(T::keyword_twice), func_name, key);
    collected.set_item(key, value);
    return;
  }
  raise(PyExc_TypeError, text(T::keyword_unknown), func_name, key);
}

// Positional arguments into their slots (the rest into *args).
void bind_positional(const Signature& sig, PyObject* func_name, PyObject* const* args, Py_ssize_t nargs, Ref* slots) {
  if (nargs > sig.nargs && !sig.star_args) too_many(sig, func_name, nargs);
  Py_ssize_t n = nargs < sig.nargs ? nargs : sig.nargs;
  for (Py_ssize_t i = 0; i < n; ++i) slots[i] = Ref::borrow(args[i]);
  if (sig.star_args) {
    Py_ssize_t extra = nargs > sig.nargs ? nargs - sig.nargs : 0;
    Ref rest = Ref::steal(PyTuple_New(extra));
    for (Py_ssize_t i = 0; i < extra; ++i) {
      Py_INCREF(args[sig.nargs + i]);
      PyTuple_SET_ITEM(rest.get(), i, args[sig.nargs + i]);
    }
    slots[sig.nargs + sig.nkwonly] = std::move(rest);
  }
  if (sig.star_kwargs && !sig.ignore_unknown) slots[kwargs_slot(sig)] = dict();
}

// Defaults for what is still unbound; TypeError for a missing required one.
void finish(const Signature& sig, PyObject* func_name, std::span<const Str> names, PyObject* defaults,
            PyObject* kwdefaults, Ref* slots) {
  Py_ssize_t ndefaults = defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0;
  Py_ssize_t first_default = sig.nargs - ndefaults;
  for (Py_ssize_t i = 0; i < sig.nargs; ++i) {
    if (!slots[i].empty()) continue;
    if (i < sig.nrequired || i < first_default) {
      Py_ssize_t bound = 0;
      while (bound < sig.nargs && !slots[bound].empty()) ++bound;
      too_few(sig, func_name, bound);
    }
    slots[i] = Ref::borrow(PyTuple_GET_ITEM(defaults, i - first_default));
  }
  for (int i = sig.nargs; i < sig.nargs + sig.nkwonly; ++i) {
    if (!slots[i].empty()) continue;
    PyObject* name = string_at(names[i]);
    PyObject* v = kwdefaults != nullptr ? PyDict_GetItemWithError(kwdefaults, name) : nullptr;
    if (v == nullptr) {
      if (PyErr_Occurred()) fail();
      raise(PyExc_TypeError, text(T::kwonly_missing), func_name, name);
    }
    slots[i] = Ref::borrow(v);
  }
}

// The unbound positional slots after the first nargs from the defaults,
// when there is no keyword-only parameter and each of them has one; false
// (nothing changed that finish would not do) otherwise.
bool fill_positional_defaults(const Signature& sig, Py_ssize_t nargs, PyObject* defaults, Ref* slots) {
  if (sig.nkwonly != 0) return false;
  Py_ssize_t first_default = sig.nargs - (defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0);
  for (Py_ssize_t i = nargs; i < sig.nargs; ++i) {
    if (!slots[i].empty()) continue;
    if (i < first_default) return false;
    slots[i] = Ref::borrow(PyTuple_GET_ITEM(defaults, i - first_default));
  }
  return true;
}

// The keywords of a call site are usually the same names each time: where
// the same names (the same string objects, in the same order) were bound
// before with the same signature and positional count, each keyword goes
// straight to the slot it found then. The entry holds its names, so that no
// other string can come back at the same address; the tuple itself may be
// a new one at each call.
struct KeywordPlan {
  const Signature* sig = nullptr;
  Py_ssize_t nargs = 0;
  Py_ssize_t nkw = 0;
  PyObject* names[8]{};   // owned
  int8_t slot[8]{};       // -1: a keyword dropped by an ignoring signature
  bool complete = false;  // every slot is given: no default to fill
};
constexpr size_t kPlans = 64;
KeywordPlan plans[kPlans];

KeywordPlan& plan_for(const Signature& sig, PyObject* kwnames) {
  uintptr_t first = reinterpret_cast<uintptr_t>(PyTuple_GET_ITEM(kwnames, 0));
  return plans[((reinterpret_cast<uintptr_t>(&sig) >> 3) ^ (first >> 4) ^ PyTuple_GET_SIZE(kwnames)) % kPlans];
}

bool plan_matches(const KeywordPlan& p, const Signature& sig, PyObject* kwnames, Py_ssize_t nargs) {
  Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  if (p.sig != &sig || p.nargs != nargs || p.nkw != nkw) return false;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (p.names[k] != PyTuple_GET_ITEM(kwnames, k)) return false;
  }
  return true;
}

// Only calls whose keywords bind to distinct plain slots are planned: no
// *args, no **kwargs dict, at most 8 keywords, all of them exact strings.
bool plannable(const Signature& sig, PyObject* kwnames, Py_ssize_t nargs) {
  Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  if (sig.star_args || (sig.star_kwargs && !sig.ignore_unknown) || nkw > 8 || nargs > sig.nargs) return false;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(kwnames, k))) return false;
  }
  return true;
}

// Records where each keyword of a call that bound without error went.
void record_plan(const Signature& sig, std::span<const Str> names, PyObject* kwnames, Py_ssize_t nargs) {
  KeywordPlan& p = plan_for(sig, kwnames);
  Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    p.slot[k] = static_cast<int8_t>(find_keyword(sig, names, PyTuple_GET_ITEM(kwnames, k)));
  }
  Py_ssize_t given = nargs;
  for (Py_ssize_t k = 0; k < nkw; ++k) given += p.slot[k] >= 0 ? 1 : 0;
  p.complete = given == sig.nargs + sig.nkwonly;
  for (Py_ssize_t k = 0; k < 8; ++k) {
    PyObject* name = k < nkw ? PyTuple_GET_ITEM(kwnames, k) : nullptr;
    Py_XINCREF(name);
    Py_XSETREF(p.names[k], name);
  }
  p.sig = &sig;
  p.nargs = nargs;
  p.nkw = nkw;
}
}  // namespace

void bind_fast(const Signature& sig, PyObject* func_name, std::span<const Str> names, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject* defaults, PyObject* kwdefaults, Ref* slots) {
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  // Positional arguments only, and nothing to collect: straight into the
  // slots, then the defaults.
  if (nkw == 0 && nargs <= sig.nargs && nargs >= sig.nrequired && sig.nkwonly == 0 && !sig.star_args &&
      (!sig.star_kwargs || sig.ignore_unknown)) {
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = Ref::borrow(args[i]);
    if (nargs == sig.nargs) return;
    Py_ssize_t first_default = sig.nargs - (defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0);
    if (nargs < first_default) {
      finish(sig, func_name, names, defaults, kwdefaults, slots);  // raises for the missing one
      return;
    }
    // The rest from the defaults, in order.
    for (Py_ssize_t i = nargs; i < sig.nargs; ++i)
      slots[i] = Ref::borrow(PyTuple_GET_ITEM(defaults, i - first_default));
    return;
  }
  if (nkw > 0) {
    KeywordPlan& p = plan_for(sig, kwnames);
    if (plan_matches(p, sig, kwnames, nargs)) {
      for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = Ref::borrow(args[i]);
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (p.slot[k] >= 0) slots[p.slot[k]] = Ref::borrow(args[nargs + k]);
      }
      if (!p.complete && !fill_positional_defaults(sig, nargs, defaults, slots)) {
        finish(sig, func_name, names, defaults, kwdefaults, slots);
      }
      return;
    }
  }
  if (nkw == 0 && nargs < sig.nrequired) too_few(sig, func_name, nargs);
  bind_positional(sig, func_name, args, nargs, slots);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    bind_keyword(sig, func_name, names, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots);
  }
  finish(sig, func_name, names, defaults, kwdefaults, slots);
  if (nkw > 0 && plannable(sig, kwnames, nargs)) record_plan(sig, names, kwnames, nargs);
}

}  // namespace rt
