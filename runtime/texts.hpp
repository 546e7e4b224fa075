// The runtime's own texts (names it registers, message formats).
#pragma once
#include "rt_texts_strings.h"

namespace rt {
namespace T = rt_texts::Boot;
// The deciphered text; valid for the life of the process.
const char* text(int id);
}  // namespace rt
