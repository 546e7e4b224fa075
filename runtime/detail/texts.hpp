// The runtime's own texts (names it registers, message formats).
#pragma once
#include <Python.h>

#include "rt_texts_strings.h"

namespace rt {
namespace T = rt_texts::Boot;
// The deciphered text; valid for the life of the process.
const char* text(int id);
// The text as an interned str (borrowed): made on its first use and kept for
// the life of the process. Throws Error when it cannot be made; the next use
// tries again. Every name the runtime itself uses is had this way.
PyObject* text_name(int id);
}  // namespace rt
