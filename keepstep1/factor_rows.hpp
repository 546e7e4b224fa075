// The rows of step_factor_table as the build packs them from
// step_factors.txt (pack_factors.py): indexes into the distinct factor
// values, each a float constant of the module made by the start-up.
#pragma once
#include <cstdint>

#include "keepstep1_factor_count.h"
#include "keepstep1_strings.h"
#include "runtime/runtime.hpp"

namespace keepstep1 {

struct FactorRow {
  rt::Str key;  // the model kind
  int line;     // its source line in the table statement
  int leading;  // copies of the factor 1.0 in front of the values
  int first;    // its first cell
  int count;    // its number of cells
};

extern const rt::Constant factor_values[factor_value_count];
extern const uint16_t factor_cells[];
extern const FactorRow factor_rows[];
extern const int factor_row_count;

}  // namespace keepstep1
