#include "runtime/scope.hpp"

#include <cstring>

#include "runtime/access.hpp"
#include "runtime/calls.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"

namespace rt {

namespace {

struct ScopeObject {
  PyObject_HEAD
  PyObject* vars[1];
};

constexpr Py_ssize_t vars_size(int nvars) {
  return static_cast<Py_ssize_t>(offsetof(ScopeObject, vars) + sizeof(PyObject*) * (nvars > 0 ? nvars : 1));
}

// The flags are ints after the object variables.
constexpr Py_ssize_t size_for(int nvars, int nflags = 0) {
  return vars_size(nvars) + static_cast<Py_ssize_t>(sizeof(int)) * nflags;
}

ScopeType*& first_type() {
  static ScopeType* first = nullptr;
  return first;
}

ScopeType* owner(PyTypeObject* t) { return reinterpret_cast<ScopeType*>(t); }
PyObject** vars_of(PyObject* o) { return reinterpret_cast<ScopeObject*>(o)->vars; }
int* flags_of(PyObject* o) {
  return reinterpret_cast<int*>(reinterpret_cast<char*>(o) + vars_size(owner(Py_TYPE(o))->nvars()));
}

int scope_traverse(PyObject* o, visitproc visit, void* arg) {
  int n = owner(Py_TYPE(o))->nvars();
  for (int i = 0; i < n; ++i) Py_VISIT(vars_of(o)[i]);
  return 0;
}

int scope_clear(PyObject* o) {
  int n = owner(Py_TYPE(o))->nvars();
  for (int i = 0; i < n; ++i) Py_CLEAR(vars_of(o)[i]);
  return 0;
}

void scope_dealloc(PyObject* o) {
  ScopeType* t = owner(Py_TYPE(o));
  PyObject_GC_UnTrack(o);
  scope_clear(o);
  if (t->nfree < ScopeType::kFreeListSize && Py_TYPE(o)->tp_basicsize == size_for(t->nvars(), t->nflags_)) {
    t->free_list[t->nfree++] = o;
    return;
  }
  Py_TYPE(o)->tp_free(o);
}

}  // namespace

ScopeType::ScopeType(std::span<const Str> names, int nflags) : names_(names), nflags_(nflags) {
  next_ = first_type();
  first_type() = this;
}

void ScopeType::ready() {
  if (type.tp_flags & Py_TPFLAGS_READY) return;
  type.tp_name = text(T::scope_type_name);
  type.tp_basicsize = size_for(nvars(), nflags_);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type.tp_dealloc = scope_dealloc;
  type.tp_traverse = scope_traverse;
  type.tp_clear = scope_clear;
  Py_SET_REFCNT(&type, 1);
  if (PyType_Ready(&type) < 0) fail();
}

void ScopeType::ready_all() {
  for (ScopeType* t = first_type(); t != nullptr; t = t->next_) t->ready();
}

Ref ScopeType::make() {
  ready();
  PyObject* o;
  if (nfree > 0) {
    o = free_list[--nfree];
    std::memset(o, 0, static_cast<size_t>(type.tp_basicsize));
    PyObject_Init(o, &type);
    PyObject_GC_Track(o);  // its dealloc untracked it
  } else {
    o = type.tp_alloc(&type, 0);
    if (o == nullptr) fail();
    if (!PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
  }
  return Ref::steal(o);
}

static_assert(offsetof(ScopeObject, vars) == sizeof(PyObject));

void Scope::unbound(int var) const {
  raise(PyExc_NameError, text(T::free_unbound), string_at(owner(Py_TYPE(p_))->name(var)));
}

void Scope::set(int var, Obj value) const {
  PyObject* old = vars_of(p_)[var];
  Py_XINCREF(value.get());
  vars_of(p_)[var] = value.get();
  Py_XDECREF(old);
}

bool Scope::flag(int index) const { return flags_of(p_)[index] != 0; }
void Scope::set_flag(int index, bool value) const { flags_of(p_)[index] = value ? 1 : 0; }

}  // namespace rt
