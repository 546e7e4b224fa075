// The workflow document conversion: indexes of a document's links and
// records, the record tests, the kind classifier, the record insertion pass
// and the command-line front end that converts a document file.
#pragma once
#include "chartrecast_strings.h"
#include "runtime/runtime.hpp"

namespace chartrecast {

// record[extras][entries][0][field], or empty when a key or an index on the
// way is missing (the records of most kinds have no extras).
rt::Ref first_entry_field(rt::Obj record, rt::Str field);

extern const rt::FunctionDef link_index_def, record_index_def, filter_def, lookup_def, classify_def, matches_def,
    convert_def, converter_def, noop_def, register_def, message_def;
// The generator expression of classify_by_tokens, consumed where it is made:
// only its traceback entries are its own.
extern const rt::FunctionDef all_tokens_def;

}  // namespace chartrecast
