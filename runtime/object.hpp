// Values and references: the strings of the module's table, owned and
// borrowed references, the pending-error exception, and the values module
// code makes and asks about.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace rt {

// A string of the module's constant table, by its index.
struct Str {
  uint16_t id;
};

// Thrown when an interpreter exception is pending. Module code never catches
// it; the function boundary adds the traceback entry and returns failure.
struct Error {};

// Throws Error; raises SystemError first when nothing is pending, so that a
// failure can never be reported as success.
[[noreturn]] void fail();

namespace detail {
extern PyObject** strings;  // the module's constant strings, by id
[[noreturn]] void string_missing(Str s);
}  // namespace detail

// The string of this module's constant table with the given index (borrowed;
// it lives as long as the process).
inline PyObject* string_at(Str s) {
  PyObject* p = detail::strings[s.id];
  if (p == nullptr) [[unlikely]]
    detail::string_missing(s);
  return p;
}

class Ref;

// A borrowed reference: valid while somebody else owns the object.
class Obj {
 public:
  Obj(PyObject* p) : p_(p) {}       // NOLINT: borrowing is the common case
  Obj(Str s) : p_(string_at(s)) {}  // NOLINT: module constants read as objects
  PyObject* get() const { return p_; }
  bool is(Obj other) const { return p_ == other.p_; }
  bool is_none() const { return p_ == Py_None; }

  // Attributes and items (access.hpp has the rest).
  Ref attr(Obj name) const;
  void set_attr(Obj name, Obj value) const;
  Ref item(Obj key) const;
  Ref item(Py_ssize_t index) const;
  void set_item(Obj key, Obj value) const;
  // `key in self`
  bool contains(Obj key) const;

  // Calls (calls.hpp has those by keyword).
  template <class... A>
  Ref operator()(A&&... args) const;
  // self.name(args...) without making a bound method first.
  template <class... A>
  Ref method(Obj name, A&&... args) const;

 protected:
  PyObject* p_;
};

// An owned reference, released when it goes out of scope.
class Ref : public Obj {
 public:
  Ref() : Obj(static_cast<PyObject*>(nullptr)) {}
  // Takes over a new reference; null means the call that made it failed.
  static Ref steal(PyObject* p) {
    if (p == nullptr) fail();
    return Ref(p, 0);
  }
  // Takes a new reference to an object that somebody else owns.
  static Ref borrow(PyObject* p) {
    Py_INCREF(p);
    return Ref(p, 0);
  }
  // Like steal, but null stays an empty reference (no error implied).
  static Ref maybe(PyObject* p) { return Ref(p, 0); }

  Ref(const Ref& o) : Obj(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : Obj(o.p_) { o.p_ = nullptr; }
  Ref& operator=(const Ref& o) {
    Py_XINCREF(o.p_);
    reset(o.p_);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* p = o.p_;
      o.p_ = nullptr;
      reset(p);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  bool empty() const { return p_ == nullptr; }
  // Hands the reference to the caller (a C API that steals, or a return).
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  Ref(PyObject* p, int) : Obj(p) {}
  void reset(PyObject* p) {
    PyObject* old = p_;
    p_ = p;
    Py_XDECREF(old);
  }
};

// ----- calls of Obj -----
namespace detail {
Ref vectorcall(PyObject* callable, PyObject** args, size_t nargs, PyObject* kwnames);
Ref vectorcall_method(PyObject* name, PyObject** args, size_t nargs, PyObject* kwnames);
inline PyObject* raw(const Obj& o) { return o.get(); }
inline PyObject* raw(Str s) { return string_at(s); }
inline PyObject* raw(PyObject* p) { return p; }
}  // namespace detail

template <class... A>
Ref Obj::operator()(A&&... args) const {
  PyObject* argv[sizeof...(A) + 1] = {nullptr, detail::raw(args)...};
  return detail::vectorcall(p_, argv + 1, sizeof...(A), nullptr);
}

template <class... A>
Ref Obj::method(Obj name, A&&... args) const {
  PyObject* argv[sizeof...(A) + 1] = {p_, detail::raw(args)...};
  return detail::vectorcall_method(name.get(), argv, sizeof...(A) + 1, nullptr);
}

namespace detail {
// An object the runtime keeps for the life of the process: `slot` once it
// holds one, else what `make` gives (a new reference, or null with an error
// set). A failed attempt keeps nothing, so the next use tries again.
template <class Make>
PyObject* made_once(PyObject*& slot, Make&& make) {
  if (slot == nullptr) slot = Ref::steal(make()).release();
  return slot;
}

// What a getter slot returns for a field that may be empty: a new reference
// to p, or to None when p is null.
inline PyObject* or_none(PyObject* p) { return Py_NewRef(p != nullptr ? p : Py_None); }
}  // namespace detail

// ----- values -----
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref integer(long v) { return Ref::steal(PyLong_FromLong(v)); }
inline Ref number(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
Ref tuple(std::initializer_list<Obj> items);
Ref list(std::initializer_list<Obj> items);
// list(o): a new list of the items of any iterable.
Ref list_of(Obj o);
// tuple(o): a new tuple of the items of any iterable.
Ref tuple_of(Obj o);
Ref dict();
// {a, b, ...}: a new set, the items added in order.
Ref set(std::initializer_list<Obj> items);
Ref slice(Obj start, Obj stop, Obj step);

// ----- truth and type -----
// True, False and None are decided by identity; other objects are asked.
bool truth(Obj o);
bool isinstance(Obj o, Obj cls);

// ----- builtins-like helpers -----
Ref str_of(Obj o);
// format(o, ""): a string unchanged, an exact int or float as its decimal
// text, anything else through its __format__ with an empty spec.
Ref format(Obj o);
Py_ssize_t length(Obj o);
// list.append(item) for a list the routine made itself.
void append(Obj list, Obj item);

}  // namespace rt
