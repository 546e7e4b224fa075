// Loops of module code: `for` statements over iterables and over the items
// of a mapping, the generator expressions a routine hands straight to any()
// or all() (plain loops here, so no generator object is made and none can
// escape), and unpacking.
#pragma once
#include <type_traits>
#include <utility>

#include "runtime/function.hpp"
#include "runtime/object.hpp"

namespace rt {

// iter(o), and the next item of an iterator or empty at its end
// (StopIteration cleared).
Ref iterate(Obj o);
Ref next(Obj iterator);

// What a loop body gives back: go on with the next item, or stop the loop
// (a `break`, or a `return` of the routine). A body that returns nothing
// always goes on.
enum class Loop { go_on, stop };

namespace detail {
// One walk over an iterable. Exact lists and tuples are read by index (a
// list's length is read again at every step, as its own iterator does);
// anything else (subclasses included) goes through its iterator.
class Walk {
 public:
  explicit Walk(Obj iterable);
  // The next item, or false at the end of the walk. The item is replaced
  // only by the next one: at the end it keeps the last item, as the target
  // of a `for` loop stays bound to it.
  bool next(Ref& item);

 private:
  Ref sequence_;  // the exact list or tuple read by index, or empty
  Ref iterator_;  // otherwise its iterator
  Py_ssize_t index_ = 0;
};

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
  Ref dict_;   // the exact dict walked in place, or empty
  Ref items_;  // otherwise the iterator over items()
  Py_ssize_t position_ = 0;
  Py_ssize_t size_ = 0;
};

// The body's own answer, or go_on for a body that gives none.
template <class Body, class... A>
Loop loop_step(Body& body, A... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body&, A...>>) {
    body(args...);
    return Loop::go_on;
  } else {
    return body(args...);
  }
}
}  // namespace detail

// for item in iterable: body(item), the loop statement at `line`. The
// iterator is taken at `line` (a failure to take it is reported there), and
// the frame is set to `line` again before every step, so that a failing
// next() is reported at the loop while the body's statements set their own
// lines. True when the body stopped the loop.
template <class Body>
bool for_each(Frame& f, int line, Obj iterable, Body&& body) {
  f.at(line);
  detail::Walk walk(iterable);
  Ref item;
  for (;;) {
    f.at(line);
    if (!walk.next(item)) return false;
    if (detail::loop_step(body, static_cast<Obj>(item)) == Loop::stop) return true;
  }
}

// for index, item in enumerate(iterable): body(index, item), the index an
// int from 0; otherwise as for_each.
template <class Body>
bool for_each_indexed(Frame& f, int line, Obj iterable, Body&& body) {
  Py_ssize_t i = 0;
  return for_each(f, line, iterable, [&](Obj item) {
    Ref index = Ref::steal(PyLong_FromSsize_t(i++));
    return detail::loop_step(body, static_cast<Obj>(index), item);
  });
}

// for key, value in mapping.items(): body(key, value), the loop statement
// at `line`, whose steps are reported there as for_each's are.
template <class Body>
bool for_each_item(Frame& f, int line, Obj mapping, Body&& body) {
  f.at(line);
  detail::ItemWalk walk(mapping);
  Ref key, value;
  for (;;) {
    f.at(line);
    if (!walk.next(key, value)) return false;
    if (detail::loop_step(body, static_cast<Obj>(key), static_cast<Obj>(value)) == Loop::stop) return true;
  }
}

// any(<test> for item in iterable): true at the first item whose test
// holds; the rest of the iterable is not read.
template <class Test>
bool any_of(Obj iterable, Test&& test) {
  detail::Walk walk(iterable);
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

// a, b, ... = o: exactly n items of `o` into `out`. A failure leaves the
// outputs as they were.
void unpack(Obj o, Py_ssize_t n, Ref* out);

// a, b, c = map(fn, items): exactly n results of map_callable(fn, items)
// into `out`. When map_callable is the builtin map and `items` an exact
// tuple, fn is called on the items directly, as the map iterator would call
// it: the same calls in the same order (one past n when there are more
// items, to find that out), a StopIteration from fn ending the items, the
// same errors. Anything else makes the map object and unpacks it (as do
// more than eight outputs).
void unpack_map(Obj map_callable, Obj fn, Obj items, Py_ssize_t n, Ref* out);

}  // namespace rt
