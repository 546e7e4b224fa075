// Attribute reads that skip the general protocol where its answer is known
// to be an entry of the object's own namespace, a slot or a plain class
// attribute: each function gives that value (a new reference) or null, and
// null always leaves the read to the general protocol, which then decides
// (including every error). The names these reads take are those of
// cacheable() (dict_hints.hpp), which callers check before calling, but for
// the cached answers (cached_attr, cached_method): the caches hold the
// names they were filled for, so no other object can match one. The hits
// are inline, the rest out of line.
#pragma once
#include <cstdint>

#include "runtime/detail/dict_hints.hpp"

namespace rt::fast {

// An exact module's attribute whose name is not one of the module type's
// own (those all start with an underscore): the namespace entry, kept per
// name until the namespace changes, as module globals are.
PyObject* module_attr(PyObject* module, PyObject* name);

// What a type holds under a name, as far as the fast reads care (the
// first two are those an instance dict's entry comes before).
enum class Held : uint8_t {
  nothing,     // no attribute of the name anywhere in the type's order
  plain,       // a class attribute that is no descriptor
  method,      // a method descriptor (a function of the class)
  member,      // an object slot (a __slots__ entry), read in place
  descriptor,  // anything else: the general read decides
};

// What a type whose instances read attributes generically holds under a
// name, kept per (type version, name), which holds until the type changes.
struct alignas(32) TypeEntry {
  PyObject* name = nullptr;  // owned
  unsigned int version = 0;  // a type's version tag is never given to another type
  Held held = Held::nothing;
  uint8_t older = 0;         // the one of its seen dicts a newly searched dict replaces
  PyObject* attr = nullptr;  // borrowed: the type holds it while its version holds
  // Where the name was last found in an instance dict: the next read of
  // that dict, or of another laid out alike, looks there first.
  Py_ssize_t hint = -1;
};
// The last two instance dicts searched through an entry (one place often
// reads two objects in turn), each at its version: while the version
// holds, its answer (`own`, null when missing) holds too. This serves what
// the hint cannot: a missing name, a table of other keys. Kept beside the
// entries, by the same slot.
struct SeenDicts {
  struct Seen {
    PyObject* dict = nullptr;  // compared only: a new dict has a new version
    uint64_t dict_version = 0;
    PyObject* own = nullptr;  // borrowed: the dict holds it while its version holds
  } seen[2];
};
constexpr int kTypeBits = 10;
extern TypeEntry type_entries[1 << kTypeBits];
extern SeenDicts seen_dicts[1 << kTypeBits];

inline size_t type_slot(unsigned int version, PyObject* name) { return address_slot<kTypeBits>(name, version); }
inline SeenDicts& seen_of(const TypeEntry& c) { return seen_dicts[&c - type_entries]; }

// The entry for the type and the name when it is filled in and current,
// else null. Only a type that the fast reads apply to is ever filled in,
// and what they check (the attribute protocol, the dict's offset) changes
// only with the type's version.
inline TypeEntry* current_entry(PyTypeObject* type, PyObject* name) {
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return nullptr;
  unsigned int version = type->tp_version_tag;
  TypeEntry& c = type_entries[type_slot(version, name)];
  return c.name == name && c.version == version ? &c : nullptr;
}

// What a class attribute that is no slot member is, by its own class.
inline Held kind_by_class(PyObject* attr) {
  PyTypeObject* kind = Py_TYPE(attr);
  if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) return Held::method;
  return kind->tp_descr_get == nullptr ? Held::plain : Held::descriptor;
}

// What the entry's type holds under its name now. A class attribute's own
// class can change (gain a __get__, or be replaced) while the type holding
// it stays unchanged: a plain attribute's or a method's kind is read again
// at each use. (No class can be made a slot member's, whose kind stays.)
inline Held held_now(const TypeEntry& c) {
  if (c.held != Held::plain && c.held != Held::method) return c.held;
  return kind_by_class(c.attr);
}

// The instance's dict, or null when it has none.
inline PyObject* instance_dict(PyObject* object) {
  Py_ssize_t offset = Py_TYPE(object)->tp_dictoffset;
  if (offset == 0) return nullptr;
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + offset);
}

// What the instance dict holds under the entry's name, where that is known
// without a search: true, with the value (null when missing) in *own, when
// the hint finds the name or the dict is one of those seen, unchanged.
inline bool known_entry(PyObject* dict, PyObject* name, const TypeEntry& c, PyObject** own) {
  if (at_hint(dict, name, c.hint, own)) [[likely]]
    return true;
  uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
  for (const SeenDicts::Seen& s : seen_of(c).seen) {
    if (s.dict == dict && s.dict_version == version) {
      *own = s.own;
      return true;
    }
  }
  return false;
}

// An attribute of an instance whose type reads attributes generically: the
// value of a slot member, the entry of the instance's dict, or else a class
// attribute that is no descriptor. When the name is known to be missing
// (no attribute anywhere), *missing is set.
PyObject* instance_attr(PyObject* object, PyObject* name, bool* missing);

// The callable that object.name(...) calls, as the interpreter's method
// call finds it for a type that reads attributes generically: with
// *with_self set, a function of the class (to be called with the object in
// front); otherwise a slot member's value, an instance entry or a plain
// class attribute.
PyObject* instance_method(PyObject* object, PyObject* name, bool* with_self);

// The answers of the two where everything they need is known and current,
// got without a call (the paths to keep short); null where they decide.
// Any name may be asked.
inline PyObject* cached_attr(PyObject* object, PyObject* name) {
  TypeEntry* c = current_entry(Py_TYPE(object), name);
  if (c == nullptr) return nullptr;
  // A plain attribute stays one while its class has no __get__ (a method
  // descriptor's class always has one).
  if (c->held > Held::plain || (c->held == Held::plain && Py_TYPE(c->attr)->tp_descr_get != nullptr)) {
    return nullptr;
  }
  PyObject* dict = instance_dict(object);
  PyObject* own = nullptr;
  if (dict != nullptr && !known_entry(dict, name, *c, &own)) return nullptr;
  // Not in the instance: the plain attribute, or nothing (null, where the
  // general read decides).
  return Py_XNewRef(own != nullptr ? own : c->attr);
}

inline PyObject* cached_method(PyObject* object, PyObject* name, bool* with_self) {
  TypeEntry* c = current_entry(Py_TYPE(object), name);
  if (c == nullptr) return nullptr;
  Held held = held_now(*c);
  if (held == Held::descriptor || held == Held::member) return nullptr;
  // The instance's entry comes first, even before a function of the class.
  PyObject* dict = instance_dict(object);
  PyObject* own = nullptr;
  if (dict != nullptr && !known_entry(dict, name, *c, &own)) return nullptr;
  *with_self = own == nullptr && held == Held::method;
  if (own == nullptr && held != Held::nothing) own = c->attr;
  return Py_XNewRef(own);
}

// The instance dict where a store of the object's attribute is known to
// replace the value of an entry the dict holds (the type stores generically
// and holds nothing with a __set__ under the name; the hint finds the
// name): storing into the dict then is all the general store does. Null
// otherwise.
inline PyObject* store_dict(PyObject* object, PyObject* name) {
  PyTypeObject* type = Py_TYPE(object);
  if (type->tp_setattro != PyObject_GenericSetAttr) return nullptr;
  TypeEntry* c = current_entry(type, name);
  if (c == nullptr) return nullptr;
  // A class attribute's class can gain a __set__ while the type stays.
  if (c->attr != nullptr && Py_TYPE(c->attr)->tp_descr_set != nullptr) return nullptr;
  PyObject* dict = instance_dict(object);
  PyObject* own = nullptr;
  if (dict == nullptr || !at_hint(dict, name, c->hint, &own) || own == nullptr) return nullptr;
  return dict;
}

}  // namespace rt::fast
