// Walks over mappings that module code spells as `for k, v in m.items()`.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// One walk of the items of a mapping. An exact dict is walked in place, by
// position, and raises RuntimeError when its size changes during the walk;
// any other object is asked for items() and each item is unpacked into
// exactly two values (ValueError otherwise).
class ItemWalk {
 public:
  explicit ItemWalk(Obj mapping);
  // The next key and value, or false at the end of the walk.
  bool next(Ref& key, Ref& value);

 private:
  Ref dict_;      // the exact dict walked in place, or empty
  Ref items_;     // otherwise the iterator over items()
  Py_ssize_t position_ = 0;
  Py_ssize_t size_ = 0;
};

// for key, value in mapping.items(): body(key, value)
template <class Body>
void for_each_item(Obj mapping, Body&& body) {
  ItemWalk walk(mapping);
  Ref key, value;
  while (walk.next(key, value)) body(static_cast<Obj>(key), static_cast<Obj>(value));
}

}  // namespace rt
