// classify_by_tokens(value): the kind of the first row of the kind table
// whose tokens the value all contains, else the marker. More specific rows
// stand before the rows whose tokens are a subset of theirs.
#include "chartrecast.hpp"

namespace chartrecast {
namespace {
using namespace rt;

struct Row {
  Str tokens[4];
  int count;
  Str kind;
};

// One row a source line, from line 145 on.
const Row kind_table[] = {
    {{S::token_01, S::token_02, S::token_03, S::token_04}, 4, S::kind_01},
    {{S::token_01, S::token_02, S::token_03}, 3, S::kind_02},
    {{S::token_01, S::token_02}, 2, S::kind_03},
    {{S::token_05, S::token_06}, 2, S::kind_04},
    {{S::token_07}, 1, S::marker_value},
    {{S::token_08, S::token_09}, 2, S::kind_05},
    {{S::token_08}, 1, S::token_08},
    {{S::token_10, S::token_11, S::token_12}, 3, S::kind_06},
    {{S::token_10, S::token_11, S::token_13}, 3, S::kind_07},
    {{S::token_14, S::token_15, S::token_13}, 3, S::kind_08},
    {{S::token_16, S::token_15, S::token_13}, 3, S::kind_08},
    {{S::token_14, S::token_15, S::token_12}, 3, S::kind_09},
    {{S::token_16, S::token_15, S::token_12}, 3, S::kind_09},
    {{S::token_14, S::token_17, S::token_18, S::token_13}, 4, S::kind_10},
    {{S::token_16, S::token_17, S::token_18, S::token_13}, 4, S::kind_10},
    {{S::token_14, S::token_17, S::token_19, S::token_13}, 4, S::kind_11},
    {{S::token_16, S::token_17, S::token_19, S::token_13}, 4, S::kind_11},
    {{S::token_20, S::token_15, S::token_13}, 3, S::kind_12},
    {{S::token_21, S::token_15, S::token_13}, 3, S::kind_12},
    {{S::token_20, S::token_22, S::token_23}, 3, S::kind_13},
    {{S::token_21, S::token_22, S::token_23}, 3, S::kind_13},
    {{S::token_20, S::token_17, S::token_13}, 3, S::kind_14},
    {{S::token_21, S::token_17, S::token_13}, 3, S::kind_14},
    {{S::token_24}, 1, S::token_24},
    {{S::token_25, S::token_03}, 2, S::kind_15},
    {{S::token_25}, 1, S::token_25},
    {{S::token_26, S::token_27, S::token_28}, 3, S::kind_16},
    {{S::token_26, S::token_27, S::token_29}, 3, S::kind_17},
    {{S::token_26, S::token_27, S::token_30}, 3, S::kind_18},
};

// all(token in value for token in row.tokens), run where it stands: a
// failing containment test is reported by the expression's own entry.
bool all_tokens_contained(const Frame& outer, Obj value, const Row& row) {
  Frame expression{&all_tokens_def, outer.function, 176};
  try {
    for (int t = 0; t < row.count; ++t) {
      if (!value.contains(row.tokens[t])) return false;
    }
    return true;
  } catch (...) {
    caught();
    expression.failed();
    throw;
  }
}

Ref classify_by_tokens(Frame& f, Obj value) {
  for (const Row& row : kind_table) {
    f.at(176);
    if (all_tokens_contained(f, value, row)) {
      f.at(177);
      return Ref::borrow(string_at(row.kind));
    }
  }
  f.at(178);
  return Ref::borrow(string_at(S::marker_value));
}

constexpr Str locals[] = {S::value, S::table, S::row};
}  // namespace

const FunctionDef classify_def = define<classify_by_tokens>({
    .name = S::classify_by_tokens,
    .qualname = S::classify_by_tokens,
    .line = 121,
    .segment = Seg::classify_by_tokens,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = locals,
});

const FunctionDef all_tokens_def{
    .name = S::genexpr_name,
    .qualname = S::genexpr_qualname,
    .line = 176,
};
}  // namespace chartrecast
