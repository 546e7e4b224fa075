// The shared function type: the callable every module routine is made as.
#include "runtime/function.hpp"

#include <structmember.h>

#include <cstddef>
#include <exception>
#include <new>

#include "runtime/coroutine.hpp"
#include "runtime/detail/private_api.hpp"
#include "runtime/detail/state.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"

namespace rt {

namespace {

// The head (what the call path reads inline), then the rest.
struct FunctionObject {
  detail::FunctionHead head;
  PyObject* module;  // __module__
  PyObject* name;
  PyObject* qualname;
  PyObject* doc;
  PyObject* dict;
  PyObject* globals;
  PyObject* shown_defaults;  // what __defaults__ shows after an assignment
  PyObject* annotations;
  PyObject* weakrefs;
  PyObject* defining_class;
  uint32_t flags;
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionObject* f = as_function(self);
  const PyMethodDef& m = f->head.def->entry;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  switch (m.ml_flags & ~(METH_CLASS | METH_STATIC | METH_COEXIST)) {
    case METH_FASTCALL | METH_KEYWORDS:
      return reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(m.ml_meth))(self, args, nargs,
                                                                                                     kwnames);
    case METH_METHOD | METH_FASTCALL | METH_KEYWORDS:
      return reinterpret_cast<PyCMethod>(reinterpret_cast<void (*)()>(m.ml_meth))(
          self, reinterpret_cast<PyTypeObject*>(f->defining_class), args, nargs, kwnames);
    case METH_VARARGS | METH_KEYWORDS:
      return detail::at_boundary(
          [&] {
            Ref tuple = Ref::steal(PyTuple_New(nargs));
            for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Ref::borrow(args[i]).release());
            Ref kwargs;
            if (nkw > 0) {
              kwargs = dict();
              for (Py_ssize_t i = 0; i < nkw; ++i) kwargs.set_item(PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
            }
            auto call = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(m.ml_meth));
            return call(self, tuple.get(), kwargs.get());
          },
          []() -> PyObject* { return nullptr; });
    case METH_NOARGS:
      if (nargs != 0 || nkw != 0) {
        PyErr_Format(PyExc_TypeError, text(T::noargs_given), f->name, nargs + nkw);
        return nullptr;
      }
      return m.ml_meth(self, nullptr);
    case METH_O:
      if (nargs != 1 || nkw != 0) {
        PyErr_Format(PyExc_TypeError, text(T::onearg_given), f->name, nargs + nkw);
        return nullptr;
      }
      return m.ml_meth(self, args[0]);
    default:
      PyErr_Format(PyExc_SystemError, text(T::bad_convention), f->name, m.ml_flags);
      return nullptr;
  }
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->module);
  // A str subclass can carry a __dict__, so these can close a cycle too.
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->doc);
  Py_VISIT(f->dict);
  Py_VISIT(f->globals);
  Py_VISIT(f->head.closure);
  Py_VISIT(f->head.defaults);
  Py_VISIT(f->head.kwdefaults);
  Py_VISIT(f->shown_defaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->defining_class);
  return 0;
}

int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->head.closure);
  Py_CLEAR(f->head.defaults);
  Py_CLEAR(f->head.kwdefaults);
  Py_CLEAR(f->shown_defaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->defining_class);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat(text(T::function_repr), as_function(self)->qualname, self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

// ----- attributes -----
using detail::or_none;

PyObject* get_name(PyObject* self, void*) { return or_none(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return or_none(as_function(self)->qualname); }
PyObject* get_doc(PyObject* self, void*) { return or_none(as_function(self)->doc); }
PyObject* get_globals(PyObject* self, void*) { return or_none(as_function(self)->globals); }
PyObject* get_closure(PyObject* self, void*) {
  PyObject* scope = as_function(self)->head.closure;
  if (scope == nullptr) return or_none(nullptr);
  return PyTuple_Pack(1, scope);
}
PyObject* get_code(PyObject* self, void*) { return or_none(as_function(self)->head.def->code); }
PyObject* get_kwdefaults(PyObject* self, void*) { return or_none(as_function(self)->head.kwdefaults); }

int set_string(PyObject** field, PyObject* value) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, text(T::attr_string));
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(*field, value);
  return 0;
}
int set_name(PyObject* self, PyObject* v, void*) { return set_string(&as_function(self)->name, v); }
int set_qualname(PyObject* self, PyObject* v, void*) { return set_string(&as_function(self)->qualname, v); }
int set_doc(PyObject* self, PyObject* v, void*) {
  Py_XINCREF(v);
  Py_XSETREF(as_function(self)->doc, v);
  return 0;
}

PyObject* get_defaults(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  return or_none(f->shown_defaults != nullptr ? f->shown_defaults : f->head.defaults);
}

// The defaults of a call are fixed when the function is made; an assignment
// is accepted for what the attribute shows, with a warning that calls keep
// the original ones.
int set_defaults(PyObject* self, PyObject* v, void*) {
  if (v != nullptr && v != Py_None && !PyTuple_Check(v)) {
    PyErr_SetString(PyExc_TypeError, text(T::defaults_kind));
    return -1;
  }
  if (PyErr_WarnEx(PyExc_RuntimeWarning, text(T::defaults_assigned), 1) < 0) return -1;
  if (v == nullptr) v = Py_None;
  Py_INCREF(v);
  Py_XSETREF(as_function(self)->shown_defaults, v);
  return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  if (f->annotations == nullptr) {
    f->annotations = PyDict_New();
    if (f->annotations == nullptr) return nullptr;
  }
  Py_INCREF(f->annotations);
  return f->annotations;
}
int set_annotations(PyObject* self, PyObject* v, void*) {
  if (v == Py_None) v = nullptr;
  Py_XINCREF(v);
  Py_XSETREF(as_function(self)->annotations, v);
  return 0;
}

PyObject* function_bind_to(PyObject* self, PyObject* obj) { return PyMethod_New(self, obj); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, head.vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {nullptr, function_bind_to, METH_O, nullptr},  // named at start-up
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    nullptr,  // named at start-up
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

PyType_Slot metatype_slots[] = {{0, nullptr}};
PyType_Spec metatype_spec = {nullptr, 0, 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // GC support is inherited from type
                             metatype_slots};

PyTypeObject* shared_metatype = nullptr;

// A type of the registry under the text `short_name`, or a new one from
// `spec`. A registered type is taken only when its instance size is the one
// `spec` gives; the registry's name carries the layout version for the rest.
PyTypeObject* fetch_shared_type(int short_name, PyType_Spec* spec, PyObject* bases, PyTypeObject* metatype) {
  PyObject* registry_dict = PyModule_GetDict(state().registry);
  PyObject* key = text_name(short_name);
  int expected = spec->basicsize != 0 ? spec->basicsize : static_cast<int>(PyType_Type.tp_basicsize);
  PyObject* found = PyDict_GetItemWithError(registry_dict, key);
  if (found == nullptr) {
    if (PyErr_Occurred()) fail();
    Ref made = Ref::steal(PyType_FromSpecWithBases(spec, bases));
    if (metatype != nullptr) {
      // The function type is an instance of the shared metaclass.
      PyTypeObject* old = Py_TYPE(made.get());
      Py_INCREF(metatype);
      Py_SET_TYPE(made.get(), metatype);
      Py_DECREF(old);
    }
    found = PyDict_SetDefault(registry_dict, key, made.get());
    if (found == nullptr) fail();
  }
  if (!PyType_Check(found) || reinterpret_cast<PyTypeObject*>(found)->tp_basicsize != expected) {
    raise(PyExc_TypeError, text(T::registry_kind), text(short_name));
  }
  Py_INCREF(found);
  return reinterpret_cast<PyTypeObject*>(found);
}

}  // namespace

PyTypeObject* detail::the_function_type = nullptr;

void fetch_shared_types() {
  if (detail::the_function_type != nullptr) return;
  metatype_spec.name = text(T::metaclass_name);
  function_spec.name = text(T::function_type_name);
  function_methods[0].ml_name = text(T::bind_to);
  Ref type_base = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyType_Type)));
  PyTypeObject* meta = fetch_shared_type(T::short_metaclass, &metatype_spec, type_base.get(), nullptr);
  shared_metatype = meta;
  detail::the_function_type = fetch_shared_type(T::short_function, &function_spec, nullptr, meta);
}

PyObject* Frame::failed() const {
  ModuleState& m = state();
  if (def != nullptr) {
    add_traceback(m.codes, def, string_at(def->qualname), m.file_name, m.ns, line);
  } else if (m.init_name != nullptr && m.file_name != nullptr) {
    add_traceback(m.codes, &m, m.init_name, m.file_name, m.ns, line);
  }
  return nullptr;
}

namespace detail {
void set_error_from_current_exception() noexcept {
  // A failure that began with an interpreter error keeps it, whatever C++
  // exception carries it on.
  if (PyErr_Occurred() != nullptr) return;
  try {
    throw;
  } catch (const Error&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, text(T::foreign_exception), e.what());
  } catch (...) {
    PyErr_Format(PyExc_SystemError, text(T::foreign_exception), text(T::foreign_exception_unknown));
  }
}

int first_call(Frame& f) {
  return at_boundary(
      [&] {
        if (f.def->segment >= 0) unpack_segment(f.def->segment);
        f.def->strings_ready = true;
        return 0;
      },
      [&] {
        f.failed();
        return -1;
      });
}
}  // namespace detail

namespace {
// `shared` (a dict, or null) maps each tuple of local names made so far to
// itself, so that functions with equal local names share one tuple.
void make_code(const FunctionDef& def, PyObject* shared) {
  if (def.code != nullptr) return;
  ModuleState& m = state();
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(def.locals.size())));
  for (size_t i = 0; i < def.locals.size(); ++i) {
    PyObject* s = string_at(def.locals[i]);
    Py_INCREF(s);
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), s);
  }
  if (shared != nullptr) {
    PyObject* same = PyDict_SetDefault(shared, names.get(), names.get());
    if (same == nullptr) fail();
    names = Ref::borrow(same);
  }
  int flags = CO_OPTIMIZED | CO_NEWLOCALS;
  if (def.sig.star_args) flags |= CO_VARARGS;
  if (def.sig.star_kwargs) flags |= CO_VARKEYWORDS;
  if (def.coroutine) flags |= CO_COROUTINE;
  PyCodeObject* code =
      PyCode_NewWithPosOnlyArgs(def.sig.nargs, def.sig.nposonly, def.sig.nkwonly, static_cast<int>(def.locals.size()),
                                0, flags, m.empty_bytes, m.empty_tuple, m.empty_tuple, names.get(), m.empty_tuple,
                                m.empty_tuple, m.file_name, string_at(def.name), def.line, m.empty_bytes);
  if (code == nullptr) fail();
  def.code = reinterpret_cast<PyObject*>(code);
}
}  // namespace

void make_code(const FunctionDef& def) { make_code(def, nullptr); }

void make_code(std::span<const FunctionDef* const> defs) {
  Ref shared = dict();
  for (const FunctionDef* d : defs) make_code(*d, shared.get());
}

void make_code(std::initializer_list<const FunctionDef*> defs) {
  make_code(std::span<const FunctionDef* const>(defs.begin(), defs.size()));
}

Ref make_function(const FunctionDef& def, FunctionParts parts) {
  ModuleState& m = state();
  make_code(def);
  // Everything that can fail comes before the object, whose fields are not
  // set until the end. __module__ is the module's __name__ at this moment.
  PyObject* module_name = PyDict_GetItemWithError(m.ns, text_name(T::attr_name));
  if (module_name == nullptr && PyErr_Occurred()) fail();
  PyObject* name = string_at(def.name);
  PyObject* qualname = string_at(def.qualname);
  FunctionObject* f = PyObject_GC_New(FunctionObject, detail::the_function_type);
  if (f == nullptr) fail();
  Ref result = Ref::steal(reinterpret_cast<PyObject*>(f));
  f->head.vectorcall = def.vector_entry != nullptr ? def.vector_entry : function_vectorcall;
  f->head.def = &def;
  auto keep = [](Obj o) -> PyObject* {
    Py_XINCREF(o.get());
    return o.get();
  };
  f->module = keep(module_name);
  f->name = keep(name);
  f->qualname = keep(qualname);
  f->doc = keep(parts.doc);
  f->dict = nullptr;
  f->globals = keep(m.ns);
  f->head.closure = keep(parts.scope);
  f->head.defaults = keep(parts.defaults);
  f->head.kwdefaults = keep(parts.kwdefaults);
  f->shown_defaults = nullptr;
  f->annotations = keep(parts.annotations);
  f->weakrefs = nullptr;
  f->defining_class = nullptr;
  f->flags = 0;
  PyObject_GC_Track(f);
  if (def.coroutine) detail::mark_coroutine_function(result);
  return result;
}

Ref binder_of(Obj function) { return function.attr(text_name(T::bind_to)); }

Ref class_method(Obj function) {
  PyObject* p = function.get();
  if (PyObject_TypeCheck(p, &PyMethodDescr_Type)) {
    auto* descriptor = reinterpret_cast<PyMethodDescrObject*>(p);
    return Ref::steal(PyDescr_NewClassMethod(descriptor->d_common.d_type, descriptor->d_method));
  }
  if (PyMethod_Check(p)) return Ref::steal(PyClassMethod_New(PyMethod_GET_FUNCTION(p)));
  return Ref::steal(PyClassMethod_New(p));
}

}  // namespace rt
