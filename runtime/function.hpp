// Function definitions, the call boundary and the shared function type.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "runtime/object.hpp"

namespace rt {

// The parameter list of a function, in the interpreter's order: positional
// (the first `nposonly` of them positional-only), keyword-only, then the
// names of *args and **kwargs when present.
struct Signature {
  uint8_t nargs = 0;
  uint8_t nposonly = 0;
  uint8_t nkwonly = 0;
  uint8_t nrequired = 0;  // leading positional parameters without a default
  bool star_args = false;
  bool star_kwargs = false;
  // Unknown keywords are dropped, not refused. With star_kwargs the **kwargs
  // parameter is only declared (code object) and no dict is built: its slot
  // stays empty.
  bool ignore_unknown = false;

  int nslots() const { return nargs + nkwonly + (star_args ? 1 : 0) + (star_kwargs ? 1 : 0); }
};

struct FunctionDef {
  Str name;
  Str qualname;
  int line = 0;      // the definition line: argument errors are reported here
  int segment = -1;  // strings decoded on the first call, if any
  Signature sig{};
  // Parameter names first (see Signature), then the other local names.
  std::span<const Str> locals{};
  // Set by define_coroutine<>(): a call returns a coroutine object.
  bool coroutine = false;

  // Filled by define<>(): the entry the function type calls, and the same
  // entry as the function object's vectorcall.
  PyMethodDef entry{};
  vectorcallfunc vector_entry = nullptr;
  // Made by the module body (make_code) and kept for the process.
  mutable PyObject* code = nullptr;
  mutable bool strings_ready = false;
};

// One running module routine: which function, and the source line of the
// statement being executed, so that a failure is reported where it happened.
struct Frame {
  const FunctionDef* def = nullptr;  // null while the module body runs
  PyObject* function = nullptr;      // the called function object (borrowed)
  int line = 0;

  void at(int l) { line = l; }
  // The closure scope the called function object was made with.
  PyObject* scope() const;
  // Adds the traceback entry for the current line; returns null.
  PyObject* failed() const;
};

// Argument binding: fills `slots` (Signature order) or throws TypeError.
void bind_fast(const Signature& sig, PyObject* func_name, std::span<const Str> names, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject* defaults, PyObject* kwdefaults, Ref* slots);

namespace detail {
// The leading fields of a function object of the shared type, which the
// call path reads inline.
struct FunctionHead {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionDef* def;
  PyObject* closure;
  PyObject* defaults;  // what calls use: fixed when the function is made
  PyObject* kwdefaults;
};

inline FunctionHead* head_of(PyObject* function) { return reinterpret_cast<FunctionHead*>(function); }
}  // namespace detail

// What the call boundary reads of the called function object.
inline PyObject* function_defaults(PyObject* function) { return detail::head_of(function)->defaults; }
inline PyObject* function_kwdefaults(PyObject* function) { return detail::head_of(function)->kwdefaults; }
inline PyObject* function_name_for_errors(const FunctionDef& def) { return string_at(def.name); }
inline PyObject* Frame::scope() const { return detail::head_of(function)->closure; }

namespace detail {

// Unpacks the function's strings on its first call; -1 (with the traceback
// entry added) on failure.
int first_call(Frame& f);

// Inside a catch block: makes the C++ exception being handled an
// interpreter error (rt::Error already has one pending; bad_alloc is
// MemoryError; anything else a SystemError). An error already pending is
// kept: the failure began with it.
void set_error_from_current_exception() noexcept;

// A boundary to the interpreter (a call entry, a slot, a module step): the
// result of `work`, or, when any C++ exception leaves it, that exception
// made the interpreter's error and the result of `failed` (which adds what
// the boundary reports, a traceback entry say). No C++ exception may unwind
// into the interpreter.
template <class Work, class Failed>
auto at_boundary(Work&& work, Failed&& failed) noexcept -> decltype(work()) {
  try {
    return work();
  } catch (...) {
    set_error_from_current_exception();
    return failed();
  }
}

// Fills the frame for a call of `self`, and on its first call unpacks its
// strings.
inline int enter_call_prologue(PyObject* self, Frame& f) {
  f.function = self;
  f.def = reinterpret_cast<FunctionHead*>(self)->def;
  f.line = f.def->line;
  return f.def->strings_ready ? 0 : first_call(f);
}

template <class R, class... P>
constexpr size_t arity(R (*)(Frame&, P...)) {
  return sizeof...(P);
}

// The parameter slots that argument binding fills, and their values in
// one array.
template <size_t N>
struct BoundSlots {
  Ref slots[N];
  PyObject* array[N];
  PyObject* const* values() {
    for (size_t i = 0; i < N; ++i) array[i] = slots[i].get();
    return array;
  }
};

template <auto Fn, size_t... I>
Ref invoke(Frame& f, PyObject* const* values, std::index_sequence<I...>) {
  return Fn(f, Obj(values[I])...);
}

template <auto Fn>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr size_t N = arity(Fn);
  Frame f;
  if (enter_call_prologue(self, f) < 0) return nullptr;
  return at_boundary(
      [&] {
        // Every parameter given by position, and nothing to collect: the
        // arguments themselves, which the caller holds for the call.
        // Otherwise the bound values, held here.
        PyObject* const* values = args;
        std::optional<BoundSlots<N == 0 ? 1 : N>> bound;
        const FunctionDef& d = *f.def;
        if (kwnames != nullptr || nargs != static_cast<Py_ssize_t>(N) || d.sig.nargs != N) {
          bound.emplace();
          bind_fast(d.sig, function_name_for_errors(d), d.locals, args, nargs, kwnames, function_defaults(self),
                    function_kwdefaults(self), bound->slots);
          values = bound->values();
        }
        f.at(0);
        return invoke<Fn>(f, values, std::make_index_sequence<N>{}).release();
      },
      [&] { return f.failed(); });
}
template <auto Fn>
PyObject* vector_entry(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return fast_entry<Fn>(self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// A call of a function object of the shared type, without the general call
// protocol (is_function tells whether `callable` is one).
extern PyTypeObject* the_function_type;
inline bool is_function(PyObject* callable) { return Py_TYPE(callable) == the_function_type; }
inline PyObject* call_function(PyObject* function, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return reinterpret_cast<FunctionHead*>(function)->vectorcall(function, args, nargsf, kwnames);
}
}  // namespace detail

// Makes the definition of a module routine `Ref fn(Frame&, Obj...)` taking
// the fast keyword convention; the routine gets one Obj per parameter slot.
template <auto Fn>
FunctionDef define(FunctionDef d) {
  d.entry.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fast_entry<Fn>));
  d.entry.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  d.vector_entry = &detail::vector_entry<Fn>;
  return d;
}

// Code metadata for introspection and traceback entries; kept in `def.code`.
// A module body makes it for each of its functions before its imports.
void make_code(const FunctionDef& def);
// Functions of one batch whose local names are equal share one tuple of them.
void make_code(std::initializer_list<const FunctionDef*> defs);
void make_code(std::span<const FunctionDef* const> defs);

struct FunctionParts {
  Obj scope = static_cast<PyObject*>(nullptr);
  Obj defaults = static_cast<PyObject*>(nullptr);     // tuple
  Obj kwdefaults = static_cast<PyObject*>(nullptr);   // dict
  Obj annotations = static_cast<PyObject*>(nullptr);  // dict
  Obj doc = static_cast<PyObject*>(nullptr);          // the documentation text
};
// A new function object of the shared type for `def`, in this module.
Ref make_function(const FunctionDef& def, FunctionParts parts = {});

// function.bind_to, read from the function object as any attribute is:
// called with one object, it gives the function bound to that object, whose
// calls pass the object as the first positional argument.
Ref binder_of(Obj function);

// The wrap of a function defined with @classmethod: a method descriptor
// becomes a class-method descriptor of its type, a bound method has its
// function wrapped, anything else (the module's own function objects) goes
// into the ordinary classmethod wrapper.
Ref class_method(Obj function);

}  // namespace rt
