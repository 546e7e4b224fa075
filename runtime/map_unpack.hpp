// The unpacking `a, b, c = map(fn, items)`.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// Unpacks exactly n results of map_callable(fn, items) into `out`. When
// map_callable is the builtin map and `items` an exact tuple, fn is called
// on the items directly, as the map iterator would call it: the same calls
// in the same order (one past n when there are more items, to find that out),
// a StopIteration from fn ending the items, the same errors. Anything else
// makes the map object and unpacks it (as do more than eight outputs).
void unpack_map(Obj map_callable, Obj fn, Obj items, Py_ssize_t n, Ref* out);

}  // namespace rt
