// classify_by_tokens(value): the kind of the first row of the kind table
// whose tokens the value all contains, else the marker. More specific rows
// stand before the rows whose tokens are a subset of theirs. The lines it
// stands for:
//
// 121  def classify_by_tokens(value):
// 143      kind_table = [
// 145          {"tokens": ["atlas", "xl", "turbo", "lite"], "kind": "atlas-xl-turbo-lite"},
//              ...  one row a line, to 173 (kind_table below)
//          ]
//          for row in kind_table:
// 176          if all(token in value for token in row["tokens"]):
// 177              return row["kind"]
// 178      return "unclassified"
#include <algorithm>
#include <cstddef>
#include <span>

#include "chartrecast.hpp"

namespace chartrecast {
namespace {
using namespace rt;

// A row of the kind table: the tokens that the value must all contain, and
// the kind they give.
class Row {
 public:
  template <size_t N>
  constexpr Row(const Str (&tokens)[N], Str kind) : count_(N), kind_(kind) {
    static_assert(N <= max_tokens);
    std::copy(tokens, tokens + N, tokens_);
  }
  std::span<const Str> tokens() const { return {tokens_, count_}; }
  Str kind() const { return kind_; }

 private:
  static constexpr size_t max_tokens = 4;
  Str tokens_[max_tokens]{};
  size_t count_;
  Str kind_;
};

// One row a source line, from line 145 on.
constexpr Row kind_table[] = {
    {{S::atlas_token, S::xl_token, S::turbo_token, S::lite_token}, S::atlas_xl_turbo_lite_kind},
    {{S::atlas_token, S::xl_token, S::turbo_token}, S::atlas_xl_turbo_kind},
    {{S::atlas_token, S::xl_token}, S::atlas_xl_kind},
    {{S::brook_token, S::mini_token}, S::brook_mini_kind},
    {{S::draft_token}, S::marker_value},
    {{S::cinder_token, S::pro_token}, S::cinder_pro_kind},
    {{S::cinder_token}, S::cinder_token},
    {{S::delta_token, S::wide_token, S::base_token}, S::delta_wide_base_kind},
    {{S::delta_token, S::wide_token, S::tuned_token}, S::delta_wide_tuned_kind},
    {{S::ember_token, S::one_token, S::tuned_token}, S::ember_one_tuned_kind},
    {{S::glow_token, S::one_token, S::tuned_token}, S::ember_one_tuned_kind},
    {{S::ember_token, S::one_token, S::base_token}, S::ember_one_base_kind},
    {{S::glow_token, S::one_token, S::base_token}, S::ember_one_base_kind},
    {{S::ember_token, S::two_token, S::fast_token, S::tuned_token}, S::ember_two_fast_tuned_kind},
    {{S::glow_token, S::two_token, S::fast_token, S::tuned_token}, S::ember_two_fast_tuned_kind},
    {{S::ember_token, S::two_token, S::slow_token, S::tuned_token}, S::ember_two_slow_tuned_kind},
    {{S::glow_token, S::two_token, S::slow_token, S::tuned_token}, S::ember_two_slow_tuned_kind},
    {{S::fjord_token, S::one_token, S::tuned_token}, S::fjord_one_tuned_kind},
    {{S::fen_token, S::one_token, S::tuned_token}, S::fjord_one_tuned_kind},
    {{S::fjord_token, S::three_token, S::edit_token}, S::fjord_three_edit_kind},
    {{S::fen_token, S::three_token, S::edit_token}, S::fjord_three_edit_kind},
    {{S::fjord_token, S::two_token, S::tuned_token}, S::fjord_two_tuned_kind},
    {{S::fen_token, S::two_token, S::tuned_token}, S::fjord_two_tuned_kind},
    {{S::grove_token}, S::grove_token},
    {{S::heron_token, S::turbo_token}, S::heron_turbo_kind},
    {{S::heron_token}, S::heron_token},
    {{S::iris_token, S::video_token, S::small_token}, S::iris_video_small_kind},
    {{S::iris_token, S::video_token, S::large_token}, S::iris_video_large_kind},
    {{S::iris_token, S::video_token, S::huge_token}, S::iris_video_huge_kind},
};

// all(token in value for token in row.tokens), run where it stands: a
// failing containment test is reported by the expression's own entry.
bool all_tokens_contained(const Frame& outer, Obj value, const Row& row) {
  Frame expression{&all_tokens_def, outer.function, 176};
  return in_frame(expression, [&] {
    for (Str token : row.tokens()) {
      if (!value.contains(token)) return false;
    }
    return true;
  });
}

Ref classify_by_tokens(Frame& f, Obj value) {
  for (const Row& row : kind_table) {
    f.at(176);
    if (all_tokens_contained(f, value, row)) {
      f.at(177);
      return Ref::borrow(string_at(row.kind()));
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
