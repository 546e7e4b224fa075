// Constants of module code, each declared in the file that uses it and made
// once per process; a read is a load of one pointer (no look-up, no lock).
//
// Named at the use, made on the first read and kept:
//   call_kw(block, {x, y}, keywords<S::main_key, S::context_key>);
//   eq_int(count, int_constant<2>, 2);
// Declared at file scope, made by the module start-up before the body runs
// (a start-up that fails releases them, and the next one makes them again):
//   const rt::Constant threshold{0.3};
//   const rt::ConstantTuple row_index{Py_Ellipsis, rt::int_constant<1>};
//   const rt::ConstantSlice from_two{rt::int_constant<2>, Py_None, Py_None};
// Equal floats are one object, as the interpreter merges the equal constants
// of a module. A constant that several files share is declared `inline` in
// their common header.
#pragma once
#include <cstddef>

#include "runtime/object.hpp"

namespace rt {

namespace detail {
// A constant made by Make::make() (a new reference, or null with an error
// set) on its first read, and kept; a read that fails keeps nothing.
template <class Make>
struct MadeOnFirstRead {
  static inline PyObject* object = nullptr;
  static PyObject* get() { return object != nullptr ? object : made(); }
  operator Obj() const { return get(); }  // NOLINT: read as an object

 private:
  [[gnu::noinline]] static PyObject* made() { return made_once(object, &Make::make); }
};

// The tuple of the table's strings `names` (a new reference).
PyObject* keyword_tuple(const Str* names, size_t count);

template <Str... Names>
struct KeywordTuple {
  static PyObject* make() {
    static constexpr Str names[] = {Names...};
    return keyword_tuple(names, sizeof...(Names));
  }
};

template <long N>
struct IntValue {
  static PyObject* make() { return PyLong_FromLong(N); }
};
}  // namespace detail

// keywords<S::a, S::b>: the tuple ("a", "b") of the keyword names of a call.
template <Str... Names>
inline constexpr detail::MadeOnFirstRead<detail::KeywordTuple<Names...>> keywords{};

// int_constant<N>: the int N.
template <long N>
inline constexpr detail::MadeOnFirstRead<detail::IntValue<N>> int_constant{};

class Constant;

namespace detail {
// The start-up's run over the registered constants (in the order they were
// registered, within a file as declared; a tuple's parts before the tuple),
// and what a failed run leaves: every registered constant unmade (the
// objects it kept are released with the rest of the run's, see keep()).
void make_registered_constants();
void forget_registered_constants();
}  // namespace detail

// An item of a constant tuple or slice: a constant, None, True, False or
// Ellipsis, a string of the module's table (of the body's segment: the
// start-up makes the tuple), or an int constant.
class ConstantPart {
 public:
  ConstantPart(const Constant& c) : constant_(&c) {}         // NOLINT
  ConstantPart(PyObject* singleton) : object_(singleton) {}  // NOLINT
  ConstantPart(Str s) : string_(s), is_string_(true) {}      // NOLINT
  template <class Make>
  ConstantPart(detail::MadeOnFirstRead<Make>) : read_(&detail::MadeOnFirstRead<Make>::get) {}  // NOLINT
  // The object (borrowed: what it comes from keeps it).
  PyObject* object() const;

 private:
  const Constant* constant_ = nullptr;
  PyObject* object_ = nullptr;
  PyObject* (*read_)() = nullptr;
  Str string_{0};
  bool is_string_ = false;
};

// A float, or (the classes below) a tuple or slice of constant parts,
// registered when the shared object is loaded and made by the start-up.
class Constant {
 public:
  Constant(double value);  // NOLINT: `const Constant name{0.3};`
  Constant(const Constant&) = delete;
  Constant& operator=(const Constant&) = delete;
  ~Constant() = default;  // at exit: nothing is released then

  PyObject* get() const { return object_; }
  operator Obj() const { return object_; }  // NOLINT: read as an object

  // The object, made now if it is not yet (borrowed; Error on failure).
  PyObject* made() const;

 protected:
  Constant();

 private:
  friend void detail::make_registered_constants();
  friend void detail::forget_registered_constants();
  // A new reference, or null with an error set.
  virtual PyObject* make() const;
  // Another float constant of the same value made before, or null.
  const Constant* same_float() const;

  double value_ = 0.0;
  bool is_float_ = false;
  mutable PyObject* object_ = nullptr;
  mutable const Constant* next_ = nullptr;  // the one registered after
};

namespace detail {
PyObject* make_tuple(const ConstantPart* parts, size_t count);
}  // namespace detail

// (a, b, ...): a tuple of constant parts.
template <size_t N>
class ConstantTuple final : public Constant {
 public:
  template <class... P>
  ConstantTuple(const P&... parts) : parts_{ConstantPart(parts)...} {}  // NOLINT

 private:
  PyObject* make() const override { return detail::make_tuple(parts_, N); }
  ConstantPart parts_[N];
};
template <class... P>
ConstantTuple(const P&...) -> ConstantTuple<sizeof...(P)>;

// slice(start, stop, step) of constant parts.
class ConstantSlice final : public Constant {
 public:
  ConstantSlice(ConstantPart start, ConstantPart stop, ConstantPart step) : parts_{start, stop, step} {}

 private:
  PyObject* make() const override;
  ConstantPart parts_[3];
};

}  // namespace rt
