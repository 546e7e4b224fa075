// Expressions of module code that object.hpp does not spell: comparisons with
// an integer literal, in-place floor division, list append and formatting
// with an empty format spec.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// `o == value` for an integer literal whose constant object is `constant`:
// the constant itself is equal at once, exact ints and floats are compared
// by value without a call, anything else through its == with the constant
// and a truth test of the result.
bool eq_int(Obj o, Obj constant, long value);
// `o != value`, likewise: the constant itself is not unequal, exact ints and
// floats are compared by value, anything else through its own != (never
// the negation of ==) and a truth test of the result.
bool ne_int(Obj o, Obj constant, long value);

// `a //= b`: the result to rebind `a` to (an object with its own in-place
// floor division is updated by it).
Ref floordiv_inplace(Obj a, Obj b);

// list.append(item) for a list the routine made itself.
void append(Obj list, Obj item);

// format(o, ""): a string unchanged, an exact int or float as its decimal
// text, anything else through its __format__ with an empty spec.
Ref format(Obj o);

}  // namespace rt
