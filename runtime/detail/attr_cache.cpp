#include "runtime/detail/attr_cache.hpp"

#include <structmember.h>

#include "runtime/object.hpp"

namespace rt::fast {

TypeEntry type_entries[1 << kTypeBits];
SeenDicts seen_dicts[1 << kTypeBits];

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
PyObject* entry(PyObject* dict, PyObject* name, Py_ssize_t* hint) {
  PyObject* v = search(dict, name, hash_of(name), hint);
  if (v == nullptr && PyErr_Occurred()) fail();
  return v;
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
  Py_ssize_t unused;
  PyObject* v = entry(ns, name, &unused);
  if (v == nullptr) return nullptr;
  hold(c.name, name);
  c.ns = ns;
  c.version = version;
  c.value = v;
  return v;
}

// A member descriptor of an object slot, as __slots__ makes them: the
// slot's value unless it is empty (which raises).
bool slot_member(PyObject* attr) {
  const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(attr)->d_member;
  return member->type == T_OBJECT_EX && (member->flags & READ_RESTRICTED) == 0;
}

// What a class attribute is, by its own type.
Held kind_of(PyObject* attr) {
  if (Py_TYPE(attr) == &PyMemberDescr_Type) return slot_member(attr) ? Held::member : Held::descriptor;
  return kind_by_class(attr);
}

// The look-up may run a key's comparison, which can change anything: the
// answer is kept only while the entry still stands for the same type
// version and name.
[[gnu::noinline]] PyObject* fill_own_entry(TypeEntry& c, PyObject* dict, uint64_t version, PyObject* name) {
  unsigned int type_version = c.version;
  Py_ssize_t hint;
  PyObject* own = entry(dict, name, &hint);
  if (c.name != name || c.version != type_version) return own;
  if (hint >= 0) c.hint = hint;
  SeenDicts::Seen& s = seen_of(c).seen[c.older];
  c.older ^= 1;
  s.dict = dict;
  s.dict_version = version;
  s.own = own;
  return own;
}

// The instance dict's entry of the name, by a search (*own set), or else
// the entry's class attribute (null where the type holds nothing under the
// name); a new reference. The search can run code that changes the class:
// the class attribute is the one found before it, held as the
// interpreter's read holds it.
PyObject* searched(PyObject* dict, PyObject* name, TypeEntry& c, bool* own) {
  Ref found_before = Ref::maybe(Py_XNewRef(c.attr));
  PyObject* v = fill_own_entry(c, dict, reinterpret_cast<PyDictObject*>(dict)->ma_version_tag, name);
  *own = v != nullptr;
  return v != nullptr ? Py_NewRef(v) : found_before.release();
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
  ModuleEntry& c = module_entries[address_slot<kModuleBits>(name)];
  if (c.name == name && c.ns == ns && c.version == version) [[likely]]
    return Py_NewRef(c.value);
  return Py_XNewRef(fill_module_entry(c, ns, version, name));
}

namespace {
// The entry's slot filled for the type and the name; null when the fast
// reads do not apply (another attribute protocol, no version tag, a dict
// at a negative offset).
[[gnu::noinline]] TypeEntry* fill_type_entry(TypeEntry& c, PyTypeObject* type, PyObject* name) {
  if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset < 0) return nullptr;
  // The look-up gives the type a version tag when it has none yet.
  PyObject* attr = _PyType_Lookup(type, name);
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return nullptr;
  Held held = attr != nullptr ? kind_of(attr) : Held::nothing;
  hold(c.name, name);
  c.version = type->tp_version_tag;
  c.held = held;
  c.attr = attr;
  c.hint = -1;
  for (SeenDicts::Seen& s : seen_of(c).seen) s.dict = nullptr;
  return &c;
}

// A slot member's value in the object (a new reference), or null where the
// member's own read raises: an object that is no instance of the member's
// class (the descriptor was moved to another class), an empty slot.
PyObject* slot_value(PyObject* attr, PyObject* object) {
  auto* descr = reinterpret_cast<PyMemberDescrObject*>(attr);
  if (!PyObject_TypeCheck(object, PyDescr_TYPE(descr))) return nullptr;
  return Py_XNewRef(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + descr->d_member->offset));
}

// The entry for the type and the name, or null as fill_type_entry.
TypeEntry* type_entry(PyTypeObject* type, PyObject* name) {
  if (TypeEntry* c = current_entry(type, name)) return c;
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return nullptr;
  return fill_type_entry(type_entries[type_slot(type->tp_version_tag, name)], type, name);
}
}  // namespace

PyObject* instance_attr(PyObject* object, PyObject* name, bool* missing) {
  TypeEntry* c = type_entry(Py_TYPE(object), name);
  if (c == nullptr) return nullptr;
  Held held = held_now(*c);
  if (held == Held::nothing || held == Held::plain) {
    PyObject* dict = instance_dict(object);
    PyObject* own = nullptr;
    if (dict != nullptr && !known_entry(dict, name, *c, &own)) {
      bool in_dict;
      PyObject* v = searched(dict, name, *c, &in_dict);
      // Null: neither the instance nor the type has it, as below.
      if (v == nullptr) *missing = true;
      return v;
    }
    if (own != nullptr) return Py_NewRef(own);
    if (held == Held::plain) return Py_NewRef(c->attr);
    // Neither the type nor the instance has it, and a type with the
    // generic read has no __getattr__ to ask.
    *missing = true;
    return nullptr;
  }
  // A slot member is a data descriptor: it comes before the instance dict.
  if (held == Held::member) return slot_value(c->attr, object);
  return nullptr;
}

PyObject* instance_method(PyObject* object, PyObject* name, bool* with_self) {
  TypeEntry* c = type_entry(Py_TYPE(object), name);
  if (c == nullptr) return nullptr;
  Held held = held_now(*c);
  if (held == Held::descriptor) return nullptr;
  if (held == Held::member) {
    *with_self = false;
    return slot_value(c->attr, object);
  }
  // The instance's entry comes first, even before a function of the class.
  PyObject* dict = instance_dict(object);
  PyObject* own = nullptr;
  if (dict != nullptr && !known_entry(dict, name, *c, &own)) {
    bool in_dict;
    PyObject* v = searched(dict, name, *c, &in_dict);
    *with_self = !in_dict && held == Held::method;
    return v;
  }
  if (own != nullptr) {
    *with_self = false;
    return Py_NewRef(own);
  }
  if (held == Held::nothing) return nullptr;
  *with_self = held == Held::method;
  return Py_NewRef(c->attr);
}

}  // namespace rt::fast
