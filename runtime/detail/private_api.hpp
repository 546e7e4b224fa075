// The interpreter's private API and object layouts that the fast paths rely
// on (int digits, dict version tags and keys, string hashes, frame lines,
// the type look-up). They hold for CPython 3.10 alone:
// a build against any other version stops here instead of misreading
// objects at run time.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <longintrepr.h>

#include <cstddef>
#include <cstdint>

static_assert(PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000,
              "the runtime reads interpreter internals of CPython 3.10 only");

namespace rt::fast {

// A dict's keys object, which the installed headers leave opaque: a head,
// then dk_size indices (each as wide as dk_size needs), then the entries.
// A split dict (ma_values set) keeps its values apart, in ma_values, by
// the same index. detail/dict_hints.cpp checks the layout on a real dict
// before it reads any other.
struct DictKeyEntry {
  Py_hash_t me_hash;
  PyObject* me_key;
  PyObject* me_value;  // of a combined table; a split one uses ma_values
};
using DictLookup = Py_ssize_t (*)(PyDictObject* mp, PyObject* key, Py_hash_t hash, PyObject** value);
struct DictKeysHead {
  Py_ssize_t dk_refcnt;
  Py_ssize_t dk_size;
  // The table's search, as dict operations call it: the index of the
  // key's entry, or -1 (missing) or -3 (a comparison raised).
  DictLookup dk_lookup;
  Py_ssize_t dk_usable;
  Py_ssize_t dk_nentries;
};

inline DictKeysHead* keys_of(PyObject* dict) {
  return reinterpret_cast<DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

inline DictKeyEntry* entries_of(DictKeysHead* keys) {
  Py_ssize_t size = keys->dk_size;
  Py_ssize_t width = size <= 0xff ? 1 : size <= 0xffff ? 2 : size <= 0xffffffffLL ? 4 : 8;
  return reinterpret_cast<DictKeyEntry*>(reinterpret_cast<char*>(keys) + sizeof(DictKeysHead) + size * width);
}

}  // namespace rt::fast
