// filter_members(record, link_index, record_index): whether a stream output
// of the record already feeds a record that the insertion pass made, so
// that a document converted once is not given a second relay record. The
// lines it stands for:
//
// 63  def filter_members(record, link_index, record_index):
// 72      outputs = record.get("outputs", [])
// 73      for entry in outputs:
// 74          if entry.get("kind") != "stream":
//                 continue
// 76          links = entry.get("links")
// 77          if links is None:
//                 continue
// 79          if not links:
//                 continue
// 81          for link_id in links:
// 82              if link_id not in link_index:
//                     continue
// 84              far_id = link_index[link_id].get("target")
// 85              if far_id is None or far_id not in record_index:
//                     continue
// 87              far_kind = record_index[far_id].get("kind")
// 88              if far_kind == "step_relay":
//                     return True
// 91      return False
#include "chartrecast.hpp"

namespace chartrecast {
namespace {
using namespace rt;

// One link of a stream output: whether its far end is a relay record.
bool leads_to_relay(Frame& f, Obj link_id, Obj link_index, Obj record_index) {
  f.at(82);
  if (!link_index.contains(link_id)) return false;
  f.at(84);
  Ref far_id = link_index.item(link_id).method(S::get_method, S::target_field);
  f.at(85);
  if (far_id.is_none() || !record_index.contains(far_id)) return false;
  f.at(87);
  Ref far_kind = record_index.item(far_id).method(S::get_method, S::kind_field);
  f.at(88);
  return strings_equal(far_kind, S::inserted_kind);
}

Ref filter_members(Frame& f, Obj record, Obj link_index, Obj record_index) {
  f.at(72);
  Ref outputs = record.method(S::get_method, S::outputs_field, list({}));
  bool relayed = for_each(f, 73, outputs, [&](Obj entry) {
    f.at(74);
    if (strings_differ(entry.method(S::get_method, S::kind_field), S::stream_type)) return Loop::go_on;
    f.at(76);
    Ref links = entry.method(S::get_method, S::link_list);
    f.at(77);
    if (links.is_none()) return Loop::go_on;
    f.at(79);
    if (!truth(links)) return Loop::go_on;
    bool found = for_each(f, 81, links, [&](Obj link_id) {
      return leads_to_relay(f, link_id, link_index, record_index) ? Loop::stop : Loop::go_on;
    });
    return found ? Loop::stop : Loop::go_on;
  });
  if (relayed) return boolean(true);
  f.at(91);
  return boolean(false);
}

constexpr Str locals[] = {S::record, S::link_index, S::record_index, S::outputs, S::entry,
                          S::links,  S::link_id,    S::far_id,       S::far_kind};
}  // namespace

const FunctionDef filter_def = define<filter_members>({
    .name = S::filter_members,
    .qualname = S::filter_members,
    .line = 63,
    .sig = {.nargs = 3, .nrequired = 3},
    .locals = locals,
});
}  // namespace chartrecast
