// build_link_index(rows) and index_by_key(records): a workflow document's
// link rows and records as dicts keyed by their ids. The lines they stand
// for:
//
// 23  def build_link_index(rows):
// 31      index = {}
// 32      for position, row in enumerate(rows):
// 34          link_id = row[0]
// 35          index[link_id] = {"source": row[1],
// 36                            "source_slot": row[2],
// 37                            "target": row[3],
// 38                            "target_slot": row[4],
// 39                            "position": position}
// 46      return index
//
// 48  def index_by_key(records):
// 57      index = {}
// 58      for record in records:
// 59          index[record["id"]] = (
// 60              record)
// 61      return index
#include "chartrecast.hpp"

namespace chartrecast {
namespace {
using namespace rt;

// Each row [id, source, source slot, target, target slot, ...] becomes
// {source, source_slot, target, target_slot, position}; a later row with
// the same id replaces the earlier one.
Ref build_link_index(Frame& f, Obj rows) {
  f.at(31);
  Ref index = dict();
  for_each_indexed(f, 32, rows, [&](Obj row_position, Obj row) {
    f.at(34);
    Ref link_id = row.item(0);
    f.at(35);
    Ref source = row.item(1);
    f.at(36);
    Ref source_slot = row.item(2);
    f.at(37);
    Ref target = row.item(3);
    f.at(38);
    Ref target_slot = row.item(4);
    f.at(39);
    Ref entry = dict();
    entry.set_item(S::source_field, source);
    entry.set_item(S::source_slot_field, source_slot);
    entry.set_item(S::target_field, target);
    entry.set_item(S::target_slot_field, target_slot);
    entry.set_item(S::link_position_field, row_position);
    index.set_item(link_id, entry);
  });
  f.at(46);
  return index;
}

Ref index_by_key(Frame& f, Obj records) {
  f.at(57);
  Ref index = dict();
  for_each(f, 58, records, [&](Obj record) {
    f.at(59);
    Ref id = record.item(S::id_field);
    f.at(60);
    index.set_item(id, record);
  });
  f.at(61);
  return index;
}

constexpr Str link_locals[] = {S::rows, S::index, S::position, S::row, S::link_id};
constexpr Str record_locals[] = {S::records, S::index, S::record};
}  // namespace

const FunctionDef link_index_def = define<build_link_index>({
    .name = S::build_link_index,
    .qualname = S::build_link_index,
    .line = 23,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = link_locals,
});

const FunctionDef record_index_def = define<index_by_key>({
    .name = S::index_by_key,
    .qualname = S::index_by_key,
    .line = 48,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = record_locals,
});
}  // namespace chartrecast
