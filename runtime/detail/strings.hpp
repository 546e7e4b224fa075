// The packed constant table: what the build step emits and how it is read.
#pragma once
#include <cstddef>
#include <cstdint>

namespace rt {

// One independently decoded part of the table: the module body's strings, or
// the strings of one function (decoded on its first call).
struct Segment {
  const unsigned char* data;  // compressed, then enciphered
  uint32_t size;
  uint32_t raw_size;
  uint16_t first;  // index of its first string in the module's table
  uint16_t count;
  const uint32_t* lengths;  // UTF-8 byte length of each string
  const uint8_t* interned;  // 1 when the string is interned
};

struct StringTable {
  uint64_t key;
  const Segment* segments;
  uint16_t nsegments;
  uint16_t nstrings;
  // Texts needed as C strings (before or outside the interpreter's help):
  // enciphered only, each NUL-terminated.
  const unsigned char* boot;
  uint32_t boot_size;
  const uint32_t* boot_offsets;
  uint16_t nboot;
};

// The keystream shared with the build step.
void decipher(const unsigned char* in, size_t n, uint64_t key, unsigned char* out);
uint64_t segment_key(uint64_t key, int segment);

// Boot texts of a table, deciphered once into process-lifetime storage.
class BootTexts {
 public:
  explicit BootTexts(const StringTable& table) : table_(table) {}
  const char* operator[](int index);

 private:
  const StringTable& table_;
  unsigned char* plain_ = nullptr;
};

// Makes the table's string slots and fetches the decompression function.
void prepare_strings(const StringTable& table);
// Decodes a segment of the module's table (idempotent).
void unpack_segment(int segment);

}  // namespace rt
