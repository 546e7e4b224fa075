#include "runtime/calls.hpp"

#include <memory>

#include "runtime/access.hpp"
#include "runtime/detail/attr_cache.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"
#include "runtime/function.hpp"

namespace rt {

namespace {
bool is_get_name(PyObject* name) {
  // Made on the first use; a failure to make it is tried again at the next.
  static PyObject* const get = text_name(T::get_method);
  return name == get;
}
}  // namespace

// ----- calls -----
namespace detail {
namespace {
// PyObject_Vectorcall, with the result check made by the protocol's own
// function only when a result and the error state disagree.
inline PyObject* call_other(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  vectorcallfunc fn = PyVectorcall_Function(callable);
  if (fn == nullptr) return PyObject_Vectorcall(callable, args, nargsf, kwnames);
  PyObject* r = fn(callable, args, nargsf, kwnames);
  if ((r == nullptr) != (PyErr_Occurred() != nullptr)) [[unlikely]] {
    r = _Py_CheckFunctionResult(PyThreadState_Get(), callable, r, nullptr);
  }
  return r;
}

// A routine of this system is entered directly: it sets an error whenever
// it returns none, so the protocol's result check has nothing to add.
inline PyObject* call_one(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return is_function(callable) ? call_function(callable, args, nargsf, kwnames)
                               : call_other(callable, args, nargsf, kwnames);
}

// The call of any callable with the free slot before the arguments, as a
// new reference or null (inline: vectorcall_method ends in it too).
inline PyObject* call_any(PyObject* callable, PyObject** args, size_t nargs, PyObject* kwnames) {
  // A bound method is called as its function with the instance in front,
  // using the free slot before the arguments.
  if (PyMethod_Check(callable)) {
    PyObject* self = PyMethod_GET_SELF(callable);
    PyObject* func = PyMethod_GET_FUNCTION(callable);
    PyObject* saved = args[-1];
    args[-1] = self;
    PyObject* r = call_one(func, args - 1, nargs + 1, kwnames);
    args[-1] = saved;
    return r;
  }
  return call_one(callable, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}
}  // namespace

Ref vectorcall(PyObject* callable, PyObject** args, size_t nargs, PyObject* kwnames) {
  return Ref::steal(call_any(callable, args, nargs, kwnames));
}

Ref vectorcall_method(PyObject* name, PyObject** args, size_t nargs, PyObject* kwnames) {
  PyObject* self = args[0];
  if (PyDict_CheckExact(self)) {
    // get(key) and get(key, default) of an exact dict.
    if (kwnames == nullptr && (nargs == 2 || nargs == 3) && is_get_name(name)) {
      PyObject* v = fast::dict_value(self, args[1]);
      return Ref::borrow(v != nullptr ? v : nargs == 3 ? args[2] : Py_None);
    }
    return Ref::steal(PyObject_VectorcallMethod(name, args, nargs, kwnames));
  }
  // What the interpreter's method call would find on the instance: a
  // function of the class gets the object in front (it is args[0]). (The
  // cached answer needs no test of the name, as Obj::attr's.)
  bool with_self = false;
  PyObject* fn = fast::cached_method(self, name, &with_self);
  if (fn == nullptr) {
    if (!fast::cacheable(name)) return Ref::steal(PyObject_VectorcallMethod(name, args, nargs, kwnames));
    // A module's function is its namespace entry, called without the module.
    if (PyModule_CheckExact(self)) {
      if ((fn = fast::module_attr(self, name)) == nullptr) {
        return Ref::steal(PyObject_VectorcallMethod(name, args, nargs, kwnames));
      }
    } else {
      fn = fast::instance_method(self, name, &with_self);
    }
  }
  if (fn != nullptr) {
    Ref held = Ref::steal(fn);
    if (!with_self) return Ref::steal(call_any(fn, args + 1, nargs - 1, kwnames));
    // No free slot before the object: called without the offset flag.
    return Ref::steal(call_one(fn, args, nargs, kwnames));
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
