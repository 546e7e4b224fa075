// `for item in iterable` of module code, and the generator expressions a
// routine hands straight to any() or all(): those run as plain loops here,
// so no generator object is made and none can escape.
#pragma once
#include <utility>

#include "runtime/object.hpp"

namespace rt {

// One walk over an iterable. Exact lists and tuples are read by index (a
// list's length is read again at every step, as its own iterator does);
// anything else goes through its iterator.
class Walk {
 public:
  explicit Walk(Obj iterable);
  // The next item, or false at the end of the walk. At the end `item` keeps
  // the last item, as the target of a `for` loop stays bound to it.
  bool next(Ref& item);

 private:
  Ref sequence_;  // the exact list or tuple read by index, or empty
  Ref iterator_;  // otherwise its iterator
  Py_ssize_t index_ = 0;
};

// for item in iterable: body(item)
template <class Body>
void for_each(Obj iterable, Body&& body) {
  Walk walk(iterable);
  Ref item;
  while (walk.next(item)) body(static_cast<Obj>(item));
}

// any(<test> for item in iterable): true at the first item whose test
// holds; the rest of the iterable is not read.
template <class Test>
bool any_of(Obj iterable, Test&& test) {
  Walk walk(iterable);
  Ref item;
  while (walk.next(item)) {
    if (test(static_cast<Obj>(item))) return true;
  }
  return false;
}

// all(<test> for item in iterable): false at the first item whose test
// fails; the rest of the iterable is not read.
template <class Test>
bool all_of(Obj iterable, Test&& test) {
  return !any_of(iterable, [&](Obj item) { return !test(item); });
}

}  // namespace rt
