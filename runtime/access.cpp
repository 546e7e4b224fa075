#include "runtime/access.hpp"

#include "runtime/detail/attr_cache.hpp"
#include "runtime/detail/fast_numbers.hpp"

namespace rt {

static void check(int rc) {
  if (rc < 0) fail();
}

// ----- Obj -----
// The namespace entry when the fast read applies (see attr_cache.hpp);
// *missing is set when the name is known to be missing.
static PyObject* own_attr(PyObject* o, PyObject* name, bool* missing) {
  if (!fast::cacheable(name)) return nullptr;
  return PyModule_CheckExact(o) ? fast::module_attr(o, name) : fast::instance_attr(o, name, missing);
}

// The read where no cached answer is at hand; a missing name is left to
// the general read, which raises.
[[gnu::noinline]] static Ref attr_of(PyObject* o, PyObject* name) {
  bool missing = false;
  if (PyObject* v = own_attr(o, name, &missing)) return Ref::steal(v);
  return Ref::steal(PyObject_GetAttr(o, name));
}

// (A cached answer needs no test of the name: the caches hold the names
// they were filled for, so no other object can be any of them.)
Ref Obj::attr(Obj name) const {
  if (PyObject* v = fast::cached_attr(p_, name.get())) [[likely]]
    return Ref::steal(v);
  return attr_of(p_, name.get());
}
void Obj::set_attr(Obj name, Obj value) const {
  PyObject* n = name.get();
  if (fast::cacheable(n)) {
    // A new value for an entry the instance dict holds: no resize, no new key.
    if (PyObject* dict = fast::store_dict(p_, n)) [[likely]] {
      check(PyDict_SetItem(dict, n, value.get()));
      return;
    }
  }
  check(PyObject_SetAttr(p_, n, value.get()));
}

Ref Obj::item(Obj key) const {
  if (PyDict_CheckExact(p_)) {
    // A missing key of a plain dict reports the key itself (a tuple key as
    // one argument), as the subscription of the dict would.
    if (PyObject* v = fast::dict_value(p_, key.get())) return Ref::borrow(v);
    Ref arg = Ref::steal(PyTuple_Pack(1, key.get()));
    PyErr_SetObject(PyExc_KeyError, arg.get());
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

// (PyDict_SetItem takes an exact string's computed hash itself.)
void Obj::set_item(Obj key, Obj value) const {
  if (PyDict_CheckExact(p_)) {
    check(PyDict_SetItem(p_, key.get(), value.get()));
  } else {
    check(PyObject_SetItem(p_, key.get(), value.get()));
  }
}

// Whether hashing the key runs no code and cannot fail: an exact string or
// int, or an exact tuple of those.
static bool hashes_quietly(PyObject* key) {
  auto plain = [](PyObject* p) { return PyUnicode_CheckExact(p) || PyLong_CheckExact(p); };
  if (plain(key)) return true;
  if (!PyTuple_CheckExact(key)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
    if (!plain(PyTuple_GET_ITEM(key, i))) return false;
  }
  return true;
}

bool Obj::contains(Obj key) const {
  PyObject* k = key.get();
  // A string or int key of an exact set: the look-up itself (other keys
  // may need the set's own conversion of an unhashable set key).
  if (PyAnySet_CheckExact(p_) && (PyUnicode_CheckExact(k) || PyLong_CheckExact(k))) {
    int r = PySet_Contains(p_, k);
    check(r);
    return r == 1;
  }
  if (PyDict_CheckExact(p_)) {
    if (fast::cacheable(k)) return fast::dict_value(p_, k) != nullptr;
    // Nothing is in an empty dict: the key's hash is due only where it can
    // fail or run code.
    if (PyDict_GET_SIZE(p_) == 0 && hashes_quietly(k)) return false;
    // Another string or int key: the look-up itself.
    if (PyUnicode_CheckExact(k) || PyLong_CheckExact(k)) {
      int r = PyDict_Contains(p_, k);
      check(r);
      return r == 1;
    }
  }
  int r = PySequence_Contains(p_, key.get());
  check(r);
  return r == 1;
}

// ----- attributes -----
// The interpreter's own look-up for hasattr and getattr with a default: an
// object with the generic attribute read reports a missing name without
// making an AttributeError first.
Ref attr_if_present(Obj o, Obj name) {
  if (PyObject* v = fast::cached_attr(o.get(), name.get())) return Ref::steal(v);
  bool missing = false;
  if (PyObject* own = own_attr(o.get(), name.get(), &missing)) return Ref::steal(own);
  if (missing) return Ref();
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
    PyObject* v = fast::dict_value(c, key.get());
    return v != nullptr ? Ref::borrow(v) : Ref();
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
void delattr(Obj o, Obj name) { check(PyObject_DelAttr(o.get(), name.get())); }

}  // namespace rt
