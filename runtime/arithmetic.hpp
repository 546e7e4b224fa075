// Arithmetic with the literal 1 that module code writes as `x - 1` and
// `1 - x`: exact ints and floats by value, anything else through the
// number protocol with the int 1.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// x - 1: an int for an exact int, a float for an exact float.
Ref subtract_one(Obj x);
// 1 - x: likewise.
Ref one_minus(Obj x);

// a % b (exact ints by value), a // b and a & b (the number protocol).
Ref remainder(Obj a, Obj b);
Ref floor_divide(Obj a, Obj b);
Ref bit_and(Obj a, Obj b);

}  // namespace rt
