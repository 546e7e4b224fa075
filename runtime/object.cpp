#include "runtime/object.hpp"

#include <cstdarg>
#include <memory>
#include <vector>

#include "runtime/detail/attr_cache.hpp"
#include "runtime/detail/fast_numbers.hpp"
#include "runtime/detail/state.hpp"
#include "runtime/function.hpp"
#include "runtime/detail/private_api.hpp"
#include "runtime/detail/texts.hpp"

namespace rt {

void fail() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, text(T::no_exception));
  }
  throw Error{};
}

void raise(PyObject* type, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  PyErr_FormatV(type, format, ap);
  va_end(ap);
  throw Error{};
}

static void check(int rc) {
  if (rc < 0) fail();
}

namespace {
bool is_get_name(PyObject* name) { return name == text_name(T::get_method); }

// The value of `key` in an exact dict, borrowed, or null when it is missing;
// fails when hashing or comparing the key raises.
PyObject* dict_lookup(PyObject* d, PyObject* key) {
  Py_hash_t hash;
  if (!PyUnicode_CheckExact(key) || (hash = reinterpret_cast<PyASCIIObject*>(key)->hash) == -1) {
    hash = PyObject_Hash(key);
    if (hash == -1) fail();
  }
  PyObject* v = _PyDict_GetItem_KnownHash(d, key, hash);
  if (v == nullptr && PyErr_Occurred()) fail();
  return v;
}
}  // namespace

// ----- Obj -----
// The namespace entry when the fast read applies (see attr_cache.hpp).
static PyObject* own_attr(PyObject* o, PyObject* name) {
  if (!fast::cacheable(name)) return nullptr;
  return PyModule_CheckExact(o) ? fast::module_attr(o, name) : fast::instance_attr(o, name);
}

Ref Obj::attr(Obj name) const {
  if (PyObject* v = own_attr(p_, name.get())) return Ref::steal(v);
  return Ref::steal(PyObject_GetAttr(p_, name.get()));
}
void Obj::set_attr(Obj name, Obj value) const { check(PyObject_SetAttr(p_, name.get(), value.get())); }

Ref Obj::item(Obj key) const {
  if (PyDict_CheckExact(p_)) {
    // A missing key of a plain dict reports the key itself (a tuple key as
    // one argument), as the subscription of the dict would.
    PyObject* v = PyDict_GetItemWithError(p_, key.get());
    if (v != nullptr) return Ref::borrow(v);
    if (!PyErr_Occurred()) {
      PyObject* arg = PyTuple_Pack(1, key.get());
      if (arg != nullptr) {
        PyErr_SetObject(PyExc_KeyError, arg);
        Py_DECREF(arg);
      }
    }
    fail();
  }
  long index;
  if ((PyList_CheckExact(p_) || PyTuple_CheckExact(p_)) && fast::small_int(key.get(), &index)) return item(index);
  return Ref::steal(PyObject_GetItem(p_, key.get()));
}

Ref Obj::item(Py_ssize_t index) const {
  if (PyList_CheckExact(p_) || PyTuple_CheckExact(p_)) {
    Py_ssize_t n = Py_SIZE(p_);
    Py_ssize_t i = index < 0 ? index + n : index;
    if (i >= 0 && i < n) {
      return Ref::borrow(PyList_CheckExact(p_) ? PyList_GET_ITEM(p_, i) : PyTuple_GET_ITEM(p_, i));
    }
  }
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  return Ref::steal(PyObject_GetItem(p_, key.get()));
}

void Obj::set_item(Obj key, Obj value) const {
  if (PyDict_CheckExact(p_)) {
    check(PyDict_SetItem(p_, key.get(), value.get()));
  } else {
    check(PyObject_SetItem(p_, key.get(), value.get()));
  }
}


bool Obj::contains(Obj key) const {
  // A string or int key of an exact set or dict: the look-up itself (other
  // keys may need the set's own conversion of an unhashable set key).
  PyObject* k = key.get();
  if (PyUnicode_CheckExact(k) || PyLong_CheckExact(k)) {
    if (PyAnySet_CheckExact(p_)) {
      int r = PySet_Contains(p_, k);
      check(r);
      return r == 1;
    }
    if (PyDict_CheckExact(p_)) {
      int r = PyDict_Contains(p_, k);
      check(r);
      return r == 1;
    }
  }
  int r = PySequence_Contains(p_, key.get());
  check(r);
  return r == 1;
}

Py_ssize_t Obj::size() const { return length(*this); }

// ----- values -----
Ref tuple(std::initializer_list<Obj> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (Obj o : items) {
    Py_INCREF(o.get());
    PyTuple_SET_ITEM(t.get(), i++, o.get());
  }
  return t;
}

Ref list(std::initializer_list<Obj> items) {
  Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (Obj o : items) {
    Py_INCREF(o.get());
    PyList_SET_ITEM(l.get(), i++, o.get());
  }
  return l;
}

Ref list_of(Obj o) { return Ref::steal(PySequence_List(o.get())); }

Ref dict() { return Ref::steal(PyDict_New()); }
Ref set(std::initializer_list<Obj> items) {
  Ref s = Ref::steal(PySet_New(nullptr));
  for (Obj o : items) check(PySet_Add(s.get(), o.get()));
  return s;
}
Ref slice(Obj start, Obj stop, Obj step) {
  return Ref::steal(PySlice_New(start.get(), stop.get(), step.get()));
}

// ----- truth and type -----
bool truth(Obj o) {
  PyObject* p = o.get();
  if (p == Py_True) return true;
  if (p == Py_False || p == Py_None) return false;
  int r = PyObject_IsTrue(p);
  check(r);
  return r == 1;
}

bool isinstance(Obj o, Obj cls) {
  int r = PyObject_IsInstance(o.get(), cls.get());
  check(r);
  return r == 1;
}

// ----- attributes -----
// The interpreter's own look-up for hasattr and getattr with a default: an
// object with the generic attribute read reports a missing name without
// making an AttributeError first.
Ref attr_if_present(Obj o, Obj name) {
  if (PyObject* own = own_attr(o.get(), name.get())) return Ref::steal(own);
  PyObject* v = nullptr;
  if (_PyObject_LookupAttr(o.get(), name.get(), &v) < 0) fail();
  return Ref::maybe(v);
}

static Ref item_or_missing(PyObject* v) {
  if (v == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_IndexError)) fail();
    PyErr_Clear();
  }
  return Ref::maybe(v);
}

Ref item_if_present(Obj container, Obj key) {
  PyObject* c = container.get();
  if (PyDict_CheckExact(c)) {
    PyObject* v = PyDict_GetItemWithError(c, key.get());
    if (v != nullptr) return Ref::borrow(v);
    if (PyErr_Occurred()) fail();
    return Ref();
  }
  return item_or_missing(PyObject_GetItem(c, key.get()));
}

Ref item_if_present(Obj container, Py_ssize_t index) {
  PyObject* c = container.get();
  if (PyList_CheckExact(c) || PyTuple_CheckExact(c)) {
    Py_ssize_t n = Py_SIZE(c);
    Py_ssize_t i = index < 0 ? index + n : index;
    if (i < 0 || i >= n) return Ref();
    return Ref::borrow(PyList_CheckExact(c) ? PyList_GET_ITEM(c, i) : PyTuple_GET_ITEM(c, i));
  }
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  return item_or_missing(PyObject_GetItem(c, key.get()));
}

Ref getattr(Obj o, Obj name, Obj fallback) {
  Ref v = attr_if_present(o, name);
  return v.empty() ? Ref::borrow(fallback.get()) : v;
}

bool hasattr(Obj o, Obj name) { return !attr_if_present(o, name).empty(); }

// ----- builtins-like helpers -----
Ref str_of(Obj o) { return Ref::steal(PyObject_Str(o.get())); }

Ref format(Obj o) {
  PyObject* p = o.get();
  if (PyUnicode_CheckExact(p)) return Ref::borrow(p);
  if (PyLong_CheckExact(p) || PyFloat_CheckExact(p)) return str_of(o);
  return Ref::steal(PyObject_Format(p, state().empty_string));
}

Py_ssize_t length(Obj o) {
  Py_ssize_t n = PyObject_Length(o.get());
  if (n < 0) fail();
  return n;
}

void append(Obj list, Obj item) {
  if (PyList_Append(list.get(), item.get()) < 0) fail();
}

Ref iterate(Obj o) { return Ref::steal(PyObject_GetIter(o.get())); }

Ref next(Obj iterator) {
  PyObject* v = PyIter_Next(iterator.get());
  if (v == nullptr && PyErr_Occurred()) fail();
  return Ref::maybe(v);
}

namespace {
// The n items of an exact tuple or list of that size, each owned.
inline void take_items(PyObject* p, Py_ssize_t n, Ref* out) {

  PyObject** items = PyTuple_CheckExact(p) ? &PyTuple_GET_ITEM(p, 0) : reinterpret_cast<PyListObject*>(p)->ob_item;
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
}

bool all_empty(const Ref* out, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!out[i].empty()) return false;
  }
  return true;
}
}  // namespace

void unpack(Obj o, Py_ssize_t n, Ref* out) {
  PyObject* p = o.get();
  bool sequence = PyTuple_CheckExact(p) || PyList_CheckExact(p);
  if (sequence) {
    Py_ssize_t size = Py_SIZE(p);
    if (size > n) raise(PyExc_ValueError, text(T::unpack_too_many), n);
    if (size < n) raise(PyExc_ValueError, text(T::unpack_too_few), n, size);
    // Outputs that hold nothing take the items in place: taking a reference
    // runs no code, and nothing is released.
    if (all_empty(out, n)) {
      take_items(p, n, out);
      return;
    }
  }
  // Every item is owned before any output is replaced: releasing an old
  // output can run code (a __del__) that changes `o`, and a failed unpack
  // leaves the outputs as they were.
  Ref small[8];
  std::vector<Ref> large;
  Ref* got = small;
  if (n > 8) {
    large.resize(static_cast<size_t>(n));
    got = large.data();
  }
  if (sequence) {
    take_items(p, n, got);
  } else {
    Ref it = iterate(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      got[i] = next(it);
      if (got[i].empty()) raise(PyExc_ValueError, text(T::unpack_too_few), n, i);
    }
    if (!next(it).empty()) raise(PyExc_ValueError, text(T::unpack_too_many), n);
  }
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = std::move(got[i]);
}

// ----- calls -----
namespace detail {
namespace {
// PyObject_Vectorcall, with the result check made by the protocol's own
// function only when a result and the error state disagree.
PyObject* call_other(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  vectorcallfunc fn = PyVectorcall_Function(callable);
  if (fn == nullptr) return PyObject_Vectorcall(callable, args, nargsf, kwnames);
  PyObject* r = fn(callable, args, nargsf, kwnames);
  if ((r == nullptr) != (PyErr_Occurred() != nullptr)) {
    r = _Py_CheckFunctionResult(PyThreadState_Get(), callable, r, nullptr);
  }
  return r;
}
}  // namespace

Ref vectorcall(PyObject* callable, PyObject** args, size_t nargs, PyObject* kwnames) {
  // A bound method is called as its function with the instance in front,
  // using the free slot before the arguments.
  if (PyMethod_Check(callable)) {
    PyObject* self = PyMethod_GET_SELF(callable);
    PyObject* func = PyMethod_GET_FUNCTION(callable);
    PyObject* saved = args[-1];
    args[-1] = self;
    PyObject* r = is_function(func) ? call_function(func, args - 1, nargs + 1, kwnames)
                                    : call_other(func, args - 1, nargs + 1, kwnames);
    args[-1] = saved;
    return Ref::steal(r);
  }
  // A routine of this system is entered directly: it sets an error whenever
  // it returns none, so the protocol's result check has nothing to add.
  if (is_function(callable)) {
    return Ref::steal(call_function(callable, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  }
  return Ref::steal(call_other(callable, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

Ref vectorcall_method(PyObject* name, PyObject** args, size_t nargs, PyObject* kwnames) {
  PyObject* self = args[0];
  if (PyDict_CheckExact(self)) {
    // get(key) and get(key, default) of an exact dict.
    if (kwnames == nullptr && (nargs == 2 || nargs == 3) && is_get_name(name)) {
      PyObject* v = dict_lookup(self, args[1]);
      return Ref::borrow(v != nullptr ? v : nargs == 3 ? args[2] : Py_None);
    }
    return Ref::steal(PyObject_VectorcallMethod(name, args, nargs, kwnames));
  }
  if (!fast::cacheable(name)) return Ref::steal(PyObject_VectorcallMethod(name, args, nargs, kwnames));
  // A module's function is its namespace entry, called without the module.
  if (PyModule_CheckExact(self)) {
    if (PyObject* fn = fast::module_attr(self, name)) {
      Ref held = Ref::steal(fn);
      return vectorcall(fn, args + 1, nargs - 1, kwnames);
    }
    return Ref::steal(PyObject_VectorcallMethod(name, args, nargs, kwnames));
  }
  // What the interpreter's method call would find on the instance: a
  // function of the class gets the object in front (it is args[0]).
  bool with_self = false;
  if (PyObject* fn = fast::instance_method(self, name, &with_self)) {
    Ref held = Ref::steal(fn);
    if (!with_self) return vectorcall(fn, args + 1, nargs - 1, kwnames);
    // No free slot before the object: called without the offset flag.
    return Ref::steal(is_function(fn) ? call_function(fn, args, nargs, kwnames)
                                      : call_other(fn, args, nargs, kwnames));
  }
  return Ref::steal(PyObject_VectorcallMethod(name, args, nargs, kwnames));
}
}  // namespace detail

namespace {
// The argument array of a call with the free slot in front; on the stack for
// the usual few arguments, so that a call allocates nothing of its own.
class ArgArray {
 public:
  explicit ArgArray(size_t n) : heap_(n > kStack ? new PyObject*[n] : nullptr), p_(heap_ ? heap_.get() : stack_) {}
  PyObject*& operator[](size_t i) { return p_[i]; }
  PyObject** data() { return p_; }

 private:
  static constexpr size_t kStack = 16;
  PyObject* stack_[kStack];
  std::unique_ptr<PyObject*[]> heap_;
  PyObject** p_;
};
}  // namespace

Ref call_kw(Obj callable, std::initializer_list<Obj> args, Obj kwnames) {
  ArgArray argv(args.size() + 1);
  size_t i = 1;
  for (Obj o : args) argv[i++] = o.get();
  size_t nkw = static_cast<size_t>(PyTuple_GET_SIZE(kwnames.get()));
  return detail::vectorcall(callable.get(), argv.data() + 1, args.size() - nkw, kwnames.get());
}

Ref method_kw(Obj self, Obj name, std::initializer_list<Obj> args, Obj kwnames) {
  ArgArray argv(args.size() + 1);
  argv[0] = self.get();
  size_t i = 1;
  for (Obj o : args) argv[i++] = o.get();
  size_t nkw = static_cast<size_t>(PyTuple_GET_SIZE(kwnames.get()));
  return detail::vectorcall_method(name.get(), argv.data(), args.size() + 1 - nkw, kwnames.get());
}

namespace {
// The keyword dict of a `**mapping` argument: a copy of an exact dict,
// dict(mapping) for another object with keys(); TypeError otherwise. The
// caller's mapping is never changed.
Ref keyword_dict(Obj mapping) {
  PyObject* m = mapping.get();
  if (PyDict_CheckExact(m)) return Ref::steal(PyDict_Copy(m));
  if (!hasattr(mapping, text_name(T::keys_method))) {
    raise(PyExc_TypeError, text(T::star_star_mapping), Py_TYPE(m)->tp_name);
  }
  return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), m));
}
}  // namespace

Ref call_spread(Obj callable, Obj args, Obj kwargs) {
  Ref kw;
  if (kwargs.get() != nullptr && !kwargs.is_none()) kw = keyword_dict(kwargs);
  return Ref::steal(PyObject_Call(callable.get(), args.get(), kw.get()));
}

Ref call_star(Obj callable, std::initializer_list<Obj> args, Obj mapping) {
  Ref kwargs = keyword_dict(mapping);
  Ref positional = tuple(args);
  return Ref::steal(PyObject_Call(callable.get(), positional.get(), kwargs.get()));
}

}  // namespace rt
