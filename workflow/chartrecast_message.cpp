// format_value_message(arguments): the command-line front end. Converts the
// source file named by the arguments into the destination file and gives
// the message that says what was converted; a failed conversion ends the
// program with a message that says why. The lines it stands for
// (id_text(v): format(v) for an int, format(v, "g") for a float, else
// NotImplementedError):
//
// 322  def format_value_message(arguments):
// 323      options = register_two_entries_and_apply(arguments)
// 323      source, destination = options.source, options.destination
//          try:
// 325          inserted, rewired = call_converter(source, destination)
//          except Exception as error:
// 327          place = " ".join(["cannot convert", shlex.quote(source)])
// 327          sys.exit(": ".join([place, type(error).__name__, format(error)]))
// 330      ids = []
// 331      for value in inserted:  # its iterator taken at 330
// 332          ids.append(id_text(value))
// 338      text = " ".join(["converted", shlex.quote(source), "into", shlex.quote(destination)])
// 338      records = format(len(inserted)) + " records inserted"
// 339      if ids: records = " (ids ".join([records, ", ".join(ids)]) + ")"
// 340      links = format(rewired) + " links rewired"
// 341      return ": ".join([text, ", ".join([records, links])])
#include "chartrecast.hpp"

namespace chartrecast {
namespace {
using namespace rt;

Ref type_name(Obj o) { return Obj(reinterpret_cast<PyObject*>(Py_TYPE(o.get()))).attr(S::type_name); }

Ref quoted(Obj path) { return global(S::shlex).method(S::quote, path); }

// A record id as the message shows it: an int in decimal, a float in its
// shortest form (8.0 as 8).
Ref id_text(Obj id) {
  if (PyLong_CheckExact(id.get())) return format(id);
  if (PyFloat_CheckExact(id.get())) return id.method(S::format_method, S::float_spec);
  raise_message(PyExc_NotImplementedError, S::id_unshown, Py_TYPE(id.get())->tp_name);
}

Ref joined(Str separator, std::initializer_list<Obj> parts) { return Obj(separator).method(S::join, list(parts)); }

Ref format_value_message(Frame& f, Obj arguments) {
  f.at(323);
  Ref options = global(S::register_two_entries_and_apply)(arguments);
  Ref source = options.attr(S::source), destination = options.attr(S::destination);
  Ref counts[2];
  try_except(
      f,
      [&] {
        f.at(325);
        // A failed unpacking binds neither name.
        unpack(global(S::call_converter)(source, destination), 2, counts);
      },
      except(326, PyExc_Exception, [&](Obj error) {
        f.at(327);
        Ref place = joined(S::space, {S::failure_prefix, quoted(source)});
        Ref why = joined(S::colon_space, {place, type_name(error), format(error)});
        global(S::sys).method(S::exit, why);
      }));
  // Unbound when the exit request did not end the program.
  Obj inserted = assigned(counts[0], S::inserted), rewired = counts[1];

  f.at(330);
  Ref ids = list({});
  // The iterator is taken at 330, its steps are at 331.
  Ref inserted_ids = iterate(inserted);
  for_each(f, 331, inserted_ids, [&](Obj id) {
    f.at(332);
    append(ids, id_text(id));
  });
  f.at(338);
  Ref what = joined(S::space, {S::converted_word, quoted(source), S::into_word, quoted(destination)});
  Ref records = format(builtin(S::len)(inserted)) + Obj(S::records_inserted);
  f.at(339);
  if (truth(ids))
    records = joined(S::ids_open, {records, Obj(S::comma_space).method(S::join, ids)}) + Obj(S::ids_close);
  f.at(340);
  Ref links = format(rewired) + Obj(S::links_rewired);
  f.at(341);
  return joined(S::colon_space, {what, joined(S::comma_space, {records, links})});
}

constexpr Str locals[] = {S::arguments, S::options, S::source, S::destination, S::inserted,
                          S::rewired,   S::error,   S::ids,    S::value,       S::text};
}  // namespace

const FunctionDef message_def = define<format_value_message>({
    .name = S::format_value_message,
    .qualname = S::format_value_message,
    .line = 322,
    .segment = Seg::format_value_message,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = locals,
});
}  // namespace chartrecast
