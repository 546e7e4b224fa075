// from <module> import *
#pragma once
#include "runtime/object.hpp"

namespace rt {

// Imports `module` (absolute) and sets each of its public names as an
// attribute of this module: the names of its __all__ when it has one,
// otherwise the keys of its namespace that do not begin with an
// underscore. A name that is not a str is a TypeError.
void import_star(Str module);

}  // namespace rt
