// Reads of a dict's entry by its position, as the interpreter's attribute
// cache reads an instance dict: the position where a search found a key
// answers the next read of the same key object at once, while the entry
// there still holds that object. Stores of values keep the position; a
// resize or a deletion moves the key, and the next search finds it again.
#pragma once
#include "runtime/detail/private_api.hpp"
#include "runtime/object.hpp"

namespace rt::fast {

// The slot of a table of 2**Bits entries for a string's address and a salt.
// Strings of one length sit a fixed stride apart, 64 bytes or more: the
// bits below that stride would leave most slots unused.
template <int Bits>
inline size_t address_slot(const void* p, uint64_t salt = 0) {
  return static_cast<size_t>(((reinterpret_cast<uintptr_t>(p) >> 6) ^ salt) & ((uint64_t{1} << Bits) - 1));
}

// The keys and names these reads take: exact strings whose hash is
// computed (every constant of the module's table is one).
inline bool cacheable(PyObject* key) {
  return PyUnicode_CheckExact(key) && reinterpret_cast<PyASCIIObject*>(key)->hash != -1;
}

// The look-up function of tables that may hold keys other than exact
// strings; set once the keys layout has been seen to hold.
extern DictLookup general_lookup;

// Whether the entry at `hint` holds `key` itself in a table of exact string
// keys alone (so no other entry can equal it, and no comparison is due):
// then *value is the dict's value under the key, borrowed (null for a key
// of a split table that this dict does not hold). A negative hint is none.
inline bool at_hint(PyObject* dict, PyObject* key, Py_ssize_t hint, PyObject** value) {
  DictKeysHead* keys = keys_of(dict);
  // A negative hint is beyond any table, as an unsigned index.
  if (static_cast<size_t>(hint) >= static_cast<size_t>(keys->dk_nentries) || keys->dk_lookup == general_lookup) {
    return false;
  }
  DictKeyEntry& e = entries_of(keys)[hint];
  if (e.me_key != key) return false;
  PyObject** values = reinterpret_cast<PyDictObject*>(dict)->ma_values;
  *value = values != nullptr ? values[hint] : e.me_value;
  return true;
}

// The dict's own search for a key of known hash: its value, borrowed, or
// null when missing or, with an error set, when a key's comparison raised
// (only a table with keys other than exact strings compares by code);
// *hint gets the position for at_hint (negative when there is none).
PyObject* search(PyObject* dict, PyObject* key, Py_hash_t hash, Py_ssize_t* hint);

// The position of a key's last read by string_item, kept by the key's
// address.
Py_ssize_t& item_hint(PyObject* key);
// string_item where the position does not answer: the search, which keeps
// the position it finds.
PyObject* search_item(PyObject* dict, PyObject* key, Py_ssize_t& hint);

// An exact dict's value under an exact string key whose hash is computed,
// as search gives it.
inline PyObject* string_item(PyObject* dict, PyObject* key) {
  Py_ssize_t& hint = item_hint(key);
  PyObject* v;
  if (at_hint(dict, key, hint, &v)) [[likely]]
    return v;
  return search_item(dict, key, hint);
}

// An exact dict's value under any key, as PyDict_GetItemWithError gives it
// (borrowed; null when missing or, with an error set, when hashing or
// comparing the key raised); a cacheable key through string_item.
inline PyObject* dict_item(PyObject* dict, PyObject* key) {
  return cacheable(key) ? string_item(dict, key) : PyDict_GetItemWithError(dict, key);
}

// dict_item for the runtime's reads, which fail (Error) on an error of the
// look-up: the value, borrowed, or null when the key is missing.
inline PyObject* dict_value(PyObject* dict, PyObject* key) {
  PyObject* v = dict_item(dict, key);
  if (v == nullptr && PyErr_Occurred()) fail();
  return v;
}

}  // namespace rt::fast
