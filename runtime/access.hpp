// Attribute and item access beyond Obj's own members: the reads with a
// default or a test for presence, and deletion.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// ----- attributes -----
// getattr(o, name, default)
Ref getattr(Obj o, Obj name, Obj fallback);
// The read behind hasattr: the attribute, or empty when it is missing.
Ref attr_if_present(Obj o, Obj name);
bool hasattr(Obj o, Obj name);
// del o.name
void delattr(Obj o, Obj name);

// ----- items -----
// The read behind `try: v = c[key] except (KeyError, IndexError): ...`: the
// item, or empty when the key or index is missing. An exact dict, list or
// tuple answers without raising; other errors propagate.
Ref item_if_present(Obj container, Obj key);
Ref item_if_present(Obj container, Py_ssize_t index);

}  // namespace rt
