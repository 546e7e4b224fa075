#include "runtime/detail/attr_cache.hpp"

#include <cstdint>

#include "runtime/object.hpp"

namespace rt::fast {

namespace {
// A cache key holds its name: a name that was freed could otherwise come
// back at the same address as another text.
void hold(PyObject*& slot, PyObject* name) {
  Py_INCREF(name);
  Py_XSETREF(slot, name);
}

Py_hash_t hash_of(PyObject* name) { return reinterpret_cast<PyASCIIObject*>(name)->hash; }

// The entry of a dict, borrowed, or null when missing; fails on an error of
// the look-up (a key's comparison that raises).
PyObject* entry(PyObject* dict, PyObject* name) {
  PyObject* v = _PyDict_GetItem_KnownHash(dict, name, hash_of(name));
  if (v == nullptr && PyErr_Occurred()) fail();
  return v;
}

// A slot of a table of 2**bits entries, from the name's address and a salt.
template <int Bits>
size_t slot_of(PyObject* name, uint64_t salt) {
  return static_cast<size_t>(((reinterpret_cast<uintptr_t>(name) >> 4) ^ salt) & ((1u << Bits) - 1));
}

struct ModuleEntry {
  PyObject* name = nullptr;  // owned
  PyObject* ns = nullptr;    // compared only: a new dict has a new version
  uint64_t version = 0;
  PyObject* value = nullptr;  // borrowed: the namespace holds it while the version holds
};
constexpr int kModuleBits = 8;
ModuleEntry module_entries[1 << kModuleBits];

[[gnu::noinline]] PyObject* fill_module_entry(ModuleEntry& c, PyObject* ns, uint64_t version, PyObject* name) {
  PyObject* v = entry(ns, name);
  if (v == nullptr) return nullptr;
  hold(c.name, name);
  c.ns = ns;
  c.version = version;
  c.value = v;
  return v;
}

// What a type holds under a name, as far as the fast reads care.
enum class Held : uint8_t {
  nothing,     // no attribute of the name anywhere in the type's order
  plain,       // a class attribute that is no descriptor
  method,      // a method descriptor (a function of the class)
  descriptor,  // anything else: the general read decides
};

// What a class attribute is, by its own type.
Held kind_of(PyObject* attr) {
  PyTypeObject* kind = Py_TYPE(attr);
  if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) return Held::method;
  return kind->tp_descr_get == nullptr ? Held::plain : Held::descriptor;
}

struct TypeEntry {
  PyObject* name = nullptr;  // owned
  unsigned int version = 0;  // a type's version tag is never given to another type
  Held held = Held::nothing;
  PyObject* attr = nullptr;  // borrowed: the type holds it while its version holds
  // The last two instance dicts read through this entry (one place often
  // reads two objects in turn), each at its version: while the version
  // holds, its answer (`own`, null when missing) holds too.
  struct Seen {
    PyObject* dict = nullptr;  // compared only: a new dict has a new version
    uint64_t dict_version = 0;
    PyObject* own = nullptr;   // borrowed: the dict holds it while its version holds
  } seen[2];
  uint8_t older = 0;  // the one a newly read dict replaces
};
constexpr int kTypeBits = 10;
TypeEntry type_entries[1 << kTypeBits];

// A slot of the table filled for the type and the name (out of line: the
// hit is the path to keep short); null when the type has no version tag.
[[gnu::noinline]] TypeEntry* fill_type_entry(TypeEntry& c, PyTypeObject* type, PyObject* name) {
  // The look-up gives the type a version tag when it has none yet.
  PyObject* attr = _PyType_Lookup(type, name);
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return nullptr;
  Held held = attr != nullptr ? kind_of(attr) : Held::nothing;
  hold(c.name, name);
  c.version = type->tp_version_tag;
  c.held = held;
  c.attr = attr;
  c.seen[0].dict = c.seen[1].dict = nullptr;
  return &c;
}

// The entry for the object's type and the name, or null when the fast reads
// do not apply (another attribute protocol, no version tag, a dict at a
// negative offset).
inline TypeEntry* type_entry(PyTypeObject* type, PyObject* name) {
  if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset < 0) return nullptr;
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return nullptr;
  TypeEntry& c = type_entries[slot_of<kTypeBits>(name, type->tp_version_tag)];
  if (c.name == name && c.version == type->tp_version_tag) [[likely]] return &c;
  return fill_type_entry(c, type, name);
}

// What the entry's type holds under its name now. A class attribute's own
// type can gain a __get__ (or the attribute a new class) while the type
// holding it stays unchanged: its kind is read again at each use.
Held held_now(const TypeEntry& c) {
  if (c.held == Held::plain || c.held == Held::method) return kind_of(c.attr);
  return c.held;
}

// The look-up may run a key's comparison, which can change anything: the
// answer is kept only while the entry still stands for the same type
// version and name.
[[gnu::noinline]] PyObject* fill_own_entry(TypeEntry& c, PyObject* dict, uint64_t version, PyObject* name) {
  unsigned int type_version = c.version;
  PyObject* own = entry(dict, name);
  if (c.name != name || c.version != type_version) return own;
  TypeEntry::Seen& s = c.seen[c.older];
  c.older ^= 1;
  s.dict = dict;
  s.dict_version = version;
  s.own = own;
  return own;
}

// The instance's own entry of the name, or null (no dict, or not in it).
// When the dict has to be searched, which can run code that changes the
// class, the class attribute found before is held in *found_before, as the
// interpreter's read holds it.
PyObject* own_entry(PyObject* object, PyObject* name, TypeEntry& c, Ref* found_before) {
  Py_ssize_t offset = Py_TYPE(object)->tp_dictoffset;
  if (offset == 0) return nullptr;
  PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + offset);
  if (dict == nullptr) return nullptr;
  uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
  if (dict == c.seen[0].dict && version == c.seen[0].dict_version) [[likely]] return c.seen[0].own;
  if (dict == c.seen[1].dict && version == c.seen[1].dict_version) return c.seen[1].own;
  *found_before = Ref::maybe(Py_XNewRef(c.attr));
  return fill_own_entry(c, dict, version, name);

}
}  // namespace

PyObject* module_attr(PyObject* module, PyObject* name) {
  if (!PyModule_CheckExact(module)) return nullptr;
  if (PyUnicode_GET_LENGTH(name) == 0 || PyUnicode_READ_CHAR(name, 0) == '_') return nullptr;
  // The namespace sits where the module type says an instance's dict is.
  // A module made by ModuleType.__new__ alone has none yet.
  PyObject* ns = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(module) + PyModule_Type.tp_dictoffset);
  if (ns == nullptr) return nullptr;
  uint64_t version = reinterpret_cast<PyDictObject*>(ns)->ma_version_tag;
  ModuleEntry& c = module_entries[slot_of<kModuleBits>(name, 0)];
  if (c.name == name && c.ns == ns && c.version == version) [[likely]] return Py_NewRef(c.value);
  return Py_XNewRef(fill_module_entry(c, ns, version, name));
}


PyObject* instance_attr(PyObject* object, PyObject* name) {
  TypeEntry* c = type_entry(Py_TYPE(object), name);
  if (c == nullptr) return nullptr;
  Held held = held_now(*c);
  if (held == Held::method || held == Held::descriptor) return nullptr;
  Ref found_before;
  if (PyObject* own = own_entry(object, name, *c, &found_before)) return Py_NewRef(own);
  if (held != Held::plain) return nullptr;
  return found_before.empty() ? Py_NewRef(c->attr) : found_before.release();
}

PyObject* instance_method(PyObject* object, PyObject* name, bool* with_self) {
  TypeEntry* c = type_entry(Py_TYPE(object), name);
  if (c == nullptr) return nullptr;
  Held held = held_now(*c);
  if (held == Held::descriptor) return nullptr;
  // The instance's entry comes first, even before a function of the class.
  Ref found_before;
  if (PyObject* own = own_entry(object, name, *c, &found_before)) {
    *with_self = false;
    return Py_NewRef(own);
  }
  if (held == Held::nothing) return nullptr;
  *with_self = held == Held::method;
  return found_before.empty() ? Py_NewRef(c->attr) : found_before.release();
}

}  // namespace rt::fast
