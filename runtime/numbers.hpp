// Numbers and comparisons of module code: the arithmetic operators, the
// in-place forms, arithmetic with an int literal, conversions and the
// comparisons. Exact ints and floats take the fast paths of
// detail/fast_numbers.hpp, which give what the interpreter gives; anything
// else goes through the interpreter's number protocol.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// ----- arithmetic -----
Ref operator+(Obj a, Obj b);
Ref operator-(Obj a, Obj b);
Ref operator*(Obj a, Obj b);
Ref operator/(Obj a, Obj b);
Ref operator-(Obj a);
Ref power(Obj a, Obj b);
// a // b, a % b and a & b.
Ref floor_divide(Obj a, Obj b);
Ref remainder(Obj a, Obj b);
Ref bit_and(Obj a, Obj b);

// ----- in-place forms: the result to rebind the target to -----
// `a += b` rebinds `a`.
Ref& operator+=(Ref& a, Obj b);
// `a //= b`: an object with its own in-place floor division is updated by it.
Ref floor_divide_inplace(Obj a, Obj b);

// ----- arithmetic with an int literal (the side the `int` is on) -----
// x + n, x - n and n - x: an exact int or float by value, anything else
// through the number protocol with the int n.
Ref add_int(Obj x, long n);
Ref subtract_int(Obj x, long n);
Ref int_subtract(long n, Obj x);

// ----- conversions -----
// int(o): an exact int as it is, anything else through the number protocol
// (a float is truncated toward zero).
Ref int_of(Obj o);

// ----- comparisons -----
// The rich comparison result object, and its truth for conditions.
Ref compare(Obj a, Obj b, int op);
bool lt(Obj a, Obj b);
bool le(Obj a, Obj b);
bool gt(Obj a, Obj b);
bool ge(Obj a, Obj b);
// `o == value` for an integer literal whose constant object is `constant`:
// the constant itself is equal at once, exact ints and floats are compared
// by value without a call, anything else through its == with the constant
// and a truth test of the result.
bool eq_int(Obj o, Obj constant, long value);
// `o != value`, likewise: the constant itself is not unequal, exact ints and
// floats are compared by value, anything else through its own != (never
// the negation of ==) and a truth test of the result.
bool ne_int(Obj o, Obj constant, long value);
// String equality with the fast paths for exact strings; strings_differ is
// `a != b` with the same fast paths (the objects' own `!=` otherwise).
bool strings_equal(Obj a, Obj b);
bool strings_differ(Obj a, Obj b);

}  // namespace rt
