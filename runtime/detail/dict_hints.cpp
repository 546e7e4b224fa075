#include "runtime/detail/dict_hints.hpp"

#include <cstdint>

namespace rt::fast {

DictLookup general_lookup = nullptr;

namespace {
enum class Layout : uint8_t { unknown, holds, differs };
Layout layout = Layout::unknown;

// Whether a fresh one-entry dict of `key` reads as the keys layout says.
bool reads_as_laid_out(PyObject* d, PyObject* key, PyObject* value) {
  DictKeysHead* keys = keys_of(d);
  if (keys->dk_size != 8 || keys->dk_nentries != 1 || reinterpret_cast<PyDictObject*>(d)->ma_values != nullptr) {
    return false;
  }
  DictKeyEntry& e = entries_of(keys)[0];
  return e.me_key == key && e.me_value == value && e.me_hash == PyObject_Hash(key);
}

// Checks the layout on two dicts: one of a None key, searched by the
// general look-up, and one of the exact string `name`, searched by another.
// A failed allocation leaves the layout unknown, to be checked again; the
// error state is left as it was.
void check_layout(PyObject* name) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  {
    Ref general = Ref::maybe(PyDict_New()), strings = Ref::maybe(PyDict_New());
    if (!general.empty() && !strings.empty() && PyDict_SetItem(general.get(), Py_None, Py_True) == 0 &&
        PyDict_SetItem(strings.get(), name, Py_True) == 0) {
      bool holds = reads_as_laid_out(general.get(), Py_None, Py_True) &&
                   reads_as_laid_out(strings.get(), name, Py_True) &&
                   keys_of(general.get())->dk_lookup != keys_of(strings.get())->dk_lookup;
      if (holds) general_lookup = keys_of(general.get())->dk_lookup;
      layout = holds ? Layout::holds : Layout::differs;
    }
  }
  PyErr_Restore(type, value, traceback);
}

// A position kept for string_item; none at first.
struct ItemHint {
  Py_ssize_t at = -1;
};
constexpr int kItemBits = 8;
ItemHint item_hints[1 << kItemBits];
}  // namespace

Py_ssize_t& item_hint(PyObject* key) { return item_hints[address_slot<kItemBits>(key)].at; }

PyObject* search(PyObject* dict, PyObject* key, Py_hash_t hash, Py_ssize_t* hint) {
  *hint = -1;
  if (layout == Layout::unknown && PyUnicode_CheckExact(key)) check_layout(key);
  if (layout != Layout::holds) return _PyDict_GetItem_KnownHash(dict, key, hash);
  // As _PyDict_GetItem_KnownHash searches, keeping the index it drops.
  PyObject* v = nullptr;
  Py_ssize_t ix = keys_of(dict)->dk_lookup(reinterpret_cast<PyDictObject*>(dict), key, hash, &v);
  if (ix < 0) return nullptr;
  *hint = ix;
  return v;
}

PyObject* search_item(PyObject* dict, PyObject* key, Py_ssize_t& hint) {
  return search(dict, key, reinterpret_cast<PyASCIIObject*>(key)->hash, &hint);
}

}  // namespace rt::fast
