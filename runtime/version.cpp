#include <cstdio>

#include "runtime/detail/state.hpp"
#include "runtime/detail/texts.hpp"

namespace rt {

uint32_t parse_version(const char* version) {
  // major.minor.micro[.fourth]: decimal numbers joined by dots; reading
  // stops at the first character after a number that is not a dot.
  uint32_t parts[4] = {0, 0, 0, 0};
  const char* p = version;
  for (int i = 0; i < 4; ++i) {
    uint32_t v = 0;
    bool any = false;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      any = true;
      ++p;
    }
    if (!any) break;
    parts[i] = v & 0xFF;
    if (*p != '.') break;
    ++p;
  }
  return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
}

void check_version(uint32_t running, const char* module_name) {
  int major = static_cast<int>(running >> 24);
  int minor = static_cast<int>((running >> 16) & 0xFF);
  if (major == 3 && minor == 10) return;
  char message[200];
  std::snprintf(message, sizeof message, text(T::version_message), 3, 10, module_name, text(T::version_phrase), major,
                minor);
  if (PyErr_WarnEx(nullptr, message, 1) < 0) fail();
}

}  // namespace rt
