// The wrap of a function defined with @classmethod.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// A method descriptor becomes a class-method descriptor of its type, a bound
// method has its function wrapped, anything else (the module's own function
// objects) goes into the ordinary classmethod wrapper.
Ref class_method(Obj function);

}  // namespace rt
