// entry_matches(record): whether the tag of the first entry of the record's
// extras is one of the two tags that ask for a look at the record. A record
// of any other shape answers no. The lines it stands for:
//
// 180  def entry_matches(record):
//          try:
// 182          tag = record["extras"]["entries"][0]["tag"]
// 183          return tag == "needs_review" or tag == "stale"
//          except Exception:
// 185          return False
#include "chartrecast.hpp"

namespace chartrecast {
namespace {
using namespace rt;

Ref entry_matches(Frame& f, Obj record) {
  return try_except(
      f,
      [&] {
        f.at(182);
        Ref tag = first_entry_field(record, S::entry_tag);
        if (tag.empty()) return boolean(false);
        f.at(183);
        return boolean(strings_equal(tag, S::review_tag) || strings_equal(tag, S::stale_tag));
      },
      // Ordinary errors only: an interrupt or an exit request goes on.
      except_dropped(184, PyExc_Exception, [&] {
        f.at(185);
        return boolean(false);
      }));
}

constexpr Str locals[] = {S::record};
}  // namespace

const FunctionDef matches_def = define<entry_matches>({
    .name = S::entry_matches,
    .qualname = S::entry_matches,
    .line = 180,
    .segment = Seg::entry_matches,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = locals,
});
}  // namespace chartrecast
