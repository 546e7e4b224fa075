// convert_position_table(document): the record insertion pass. After each
// selected record a relay record is inserted that takes over the links of
// the record's stream output; one new link joins the record to it. The lines
// it stands for, in the order they run:
//
// 189  def convert_position_table(document):
// 199      collected = []
// 200      status = recast_kind.kind_third
// 201      records = document["records"]
// 202      links = document["links"]
// 203      n = len(records)
// 204      link_index = build_link_index(links)
// 205      record_index = index_by_key(records)
// 206      record_counter = document["last_record_id"]
// 207      link_counter = document["last_link_id"]
//          try:
//              for i in range(n):
// 210              record = records[i]
// 211              if record["kind"].startswith("nested:"):
// 212                  return document, collected, recast_kind.kind_fourth
// 213              if record["kind"] not in member_text_set:
// 214                  if entry_matches(record):
// 215                      collected.append(record["id"])
//                      continue
// 217              if filter_members(record, link_index, record_index):
//                      continue
//                  matched_slot = None
// 220              for j, entry in enumerate(record.get("outputs", [])):
// 221                  if entry.get("kind") == "stream":
//                          matched_slot = j
//                          break
// 224              if matched_slot is None:
//                      continue
// 225              moved = record["outputs"][matched_slot]["links"]
// 226              if moved is None:
//                      continue
// 227              looked = lookup_with_fallback(record)
// 228              table_value = classify_by_tokens(looked)
// 231              rows = [links[link_index[link_id]["position"]] for link_id in moved]
// 229              new_id = record_counter + 1
// 230              new_link = link_counter + 1
// 233              place = record["place"]
// 233              new_record = {"id": new_id, "kind": "step_relay",
// 235                            "place": [place[0], place[1] - 300], "extent": [320, 140],
// 235                            "flags": {}, "order": 1, "mode": 0,
// 240                            "inputs": [{"name": "relayed", "kind": "stream", "link": new_link}],
// 242                            "outputs": [{"name": "relayed", "kind": "stream", "links": moved}],
// 244                            "extras": {"made_by": "step_relay"},
// 245                            "values": [table_value, 0]}
// 247              records.append(new_record)
// 247              record_counter, link_counter = new_id, new_link
// 250              for row in rows:
// 250                  row[1] = new_id
// 251                  row[2] = 0
// 253              records[i]["outputs"][matched_slot]["links"] = [new_link]
// 254              links.append([new_link, record["id"], matched_slot, new_id, 0, "stream"])
// 256              if table_value == "unclassified":
// 257                  collected.append(new_id)
// 258                  status = recast_kind.kind_second
//                  else:
// 260                  status = recast_kind.kind_first
//          finally:
// 288          document["last_record_id"] = record_counter
// 289          document["last_link_id"] = link_counter
// 290      document["records"] = records
// 291      document["links"] = links
// 293      return document, collected, status
#include "chartrecast.hpp"

namespace chartrecast {
namespace {
using namespace rt;

// The first slot of a record's inputs and outputs (the relay's one input
// and one output), and the relay's mode.
constexpr long first_slot = 0;
// The relay stands this far above its source record, with this extent and
// order, and its values end in values_tail.
constexpr long place_shift = 300;
constexpr long relay_width = 320;
constexpr long relay_height = 140;
constexpr long relay_order = 1;
constexpr long values_tail = 0;
// Places in a link row [id, source, source slot, target, target slot, kind].
constexpr long row_source = 1;
constexpr long row_source_slot = 2;

// What the pass carries from record to record.
struct Pass {
  Obj document, records, links, link_index, record_index;
  Ref collected, status, record_counter, link_counter;
};

// The slot of the first stream output of a record, or empty.
Ref stream_slot(Frame& f, Obj record) {
  f.at(220);
  Ref slot;
  for_each_indexed(f, 220, record.method(S::get_method, S::outputs_field, list({})), [&](Obj j, Obj entry) {
    f.at(221);
    if (!strings_equal(entry.method(S::get_method, S::kind_field), S::stream_type)) return Loop::go_on;
    slot = Ref::borrow(j.get());
    return Loop::stop;
  });
  return slot;
}

// The link rows that the moved links name, all found before anything of the
// record is written, so that a dangling link id stops the pass first.
Ref rows_of(Frame& f, const Pass& p, Obj moved) {
  f.at(231);
  Ref rows = list({});
  for_each(f, 231, moved,
           [&](Obj link_id) { append(rows, p.links.item(p.link_index.item(link_id).item(S::link_position_field))); });
  return rows;
}

// The relay's one input or output: {name, kind, <links_key>: links}.
Ref stream_entry(Str links_key, Obj links) {
  Ref entry = dict();
  entry.set_item(S::entry_name_field, S::entry_name_value);
  entry.set_item(S::kind_field, S::stream_type);
  entry.set_item(links_key, links);
  return entry;
}

Ref relay_record(Frame& f, Obj record, Obj moved, Obj new_id, Obj new_link, Obj table_value) {
  f.at(233);
  Ref place = record.item(S::place_field);
  Ref r = dict();
  r.set_item(S::id_field, new_id);
  r.set_item(S::kind_field, S::inserted_kind);
  f.at(235);
  r.set_item(S::place_field, list({place.item(0), place.item(1) - int_constant<place_shift>}));
  r.set_item(S::extent_field, list({int_constant<relay_width>, int_constant<relay_height>}));
  r.set_item(S::flags_field, dict());
  r.set_item(S::order_field, int_constant<relay_order>);
  r.set_item(S::mode_field, int_constant<first_slot>);
  f.at(240);
  r.set_item(S::inputs_field, list({stream_entry(S::entry_link_field, new_link)}));
  f.at(242);
  r.set_item(S::outputs_field, list({stream_entry(S::link_list, moved)}));
  f.at(244);
  Ref extras = dict();
  extras.set_item(S::extras_kind_key, S::inserted_kind);
  r.set_item(S::node_extras, extras);
  f.at(245);
  r.set_item(S::values_field, list({table_value, int_constant<values_tail>}));
  return r;
}

// Steps of one selected record. A record without a stream output, or whose
// stream output has no link list, cannot take a relay and stays as it is.
void convert_record(Frame& f, Pass& p, Py_ssize_t i, Obj record) {
  Ref slot = stream_slot(f, record);
  f.at(224);
  if (slot.empty()) return;
  f.at(225);
  Ref moved = record.item(S::outputs_field).item(slot).item(S::link_list);
  f.at(226);
  if (moved.is_none()) return;
  f.at(227);
  Ref looked = global(S::lookup_with_fallback)(record);
  f.at(228);
  Ref table_value = global(S::classify_by_tokens)(looked);
  Ref rows = rows_of(f, p, moved);

  // The new ids count only once the relay is in the records: a record that
  // fails on the way hands out none.
  f.at(229);
  Ref new_id = p.record_counter;
  new_id += int_constant<1>;
  f.at(230);
  Ref new_link = p.link_counter;
  new_link += int_constant<1>;
  Ref relay = relay_record(f, record, moved, new_id, new_link, table_value);
  f.at(247);
  p.records.method(S::append_method, relay);
  p.record_counter = new_id;
  p.link_counter = new_link;

  for_each(f, 250, rows, [&](Obj row) {
    row.set_item(int_constant<row_source>, new_id);
    f.at(251);
    row.set_item(int_constant<row_source_slot>, int_constant<first_slot>);
  });
  f.at(253);
  p.records.item(i).item(S::outputs_field).item(slot).set_item(S::link_list, list({new_link}));
  f.at(254);
  p.links.method(S::append_method,
                 list({new_link, record.item(S::id_field), slot, new_id, int_constant<first_slot>, S::stream_type}));
  f.at(256);
  if (strings_equal(table_value, S::marker_value)) {
    f.at(257);
    append(p.collected, new_id);
    f.at(258);
    p.status = global(S::recast_kind).attr(S::unclassified_status);
  } else {
    f.at(260);
    p.status = global(S::recast_kind).attr(S::converted_status);
  }
}

// The walk over the records; false when a nested record stopped it.
bool walk_records(Frame& f, Pass& p, Py_ssize_t n) {
  for (Py_ssize_t k = 0; k < n; ++k) {
    f.at(210);
    Ref record = p.records.item(k);
    f.at(211);
    if (truth(record.item(S::kind_field).method(S::kind_test_method, S::kind_test_argument))) {
      f.at(212);
      p.status = global(S::recast_kind).attr(S::nested_status);
      return false;
    }
    f.at(213);
    Ref kind = record.item(S::kind_field);
    if (!global(S::member_text_set).contains(kind)) {
      f.at(214);
      if (truth(global(S::entry_matches)(record))) {
        f.at(215);
        append(p.collected, record.item(S::id_field));
      }
      continue;
    }
    f.at(217);
    if (truth(global(S::filter_members)(record, p.link_index, p.record_index))) continue;
    convert_record(f, p, k, record);
  }
  return true;
}

Ref convert_position_table(Frame& f, Obj document) {
  f.at(199);
  Ref collected = list({});
  f.at(200);
  Ref status = global(S::recast_kind).attr(S::unchanged_status);
  f.at(201);
  Ref records = document.item(S::record_list);
  f.at(202);
  Ref links = document.item(S::link_list);
  f.at(203);
  Py_ssize_t n = length(records);
  f.at(204);
  Ref link_index = global(S::build_link_index)(links);
  f.at(205);
  Ref record_index = global(S::index_by_key)(records);
  f.at(206);
  Ref record_counter = document.item(S::record_counter_key);
  f.at(207);
  Ref link_counter = document.item(S::link_counter_key);

  Pass p{document, records, links, link_index, record_index, collected, status, record_counter, link_counter};
  bool finished = false;
  // The counters go back into the document however the walk ends: the ids
  // handed out so far are in its lists and must never be handed out again.
  try_finally(
      f, [&] { finished = walk_records(f, p, n); },
      [&] {
        f.at(288);
        document.set_item(S::record_counter_key, p.record_counter);
        f.at(289);
        document.set_item(S::link_counter_key, p.link_counter);
      });
  if (finished) {
    f.at(290);
    document.set_item(S::record_list, records);
    f.at(291);
    document.set_item(S::link_list, links);
  }
  f.at(293);
  return tuple({document, p.collected, p.status});
}

constexpr Str locals[] = {
    S::document,   S::collected,    S::status,         S::records,      S::links,
    S::link_index, S::record_index, S::record_counter, S::link_counter, S::i,
    S::record,     S::looked,       S::table_value,    S::matched_slot, S::j,
    S::entry,      S::new_record,   S::link_id,        S::moved,        S::new_link,
};
}  // namespace

const FunctionDef convert_def = define<convert_position_table>({
    .name = S::convert_position_table,
    .qualname = S::convert_position_table,
    .line = 189,
    .segment = Seg::convert_position_table,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = locals,
});
}  // namespace chartrecast
