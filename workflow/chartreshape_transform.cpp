// transform_workflow(request): the coroutine function the host's handler
// registry serves. It awaits the request's payload, converts its workflow
// document and answers with a reply. Every failure is answered with a
// generic message; what went wrong goes to the host's log, never to the
// requester. The lines it stands for:
//
//  8  @host_server.current.handlers.on_post("/workflow/reshape")
//  9  async def transform_workflow(request: "stepweb.Request"):
// 10      try:
// 11          payload = await request.read_payload()
// 12          document = payload.get("workflow")
// 13          if document is None:
// 14              return replies.make_reply({"success": False, "message": ...}, status=400)
// 15          try:
// 16              converted, collected, kind = convert_document(document)
// 17          except Exception as error:
// 18              raise ConversionError("... %r" % error) from error
// 19          if hasattr(kind, "name"):
// 20              kind = kind.name
// 21          records = []
// 22          for record_id in collected:
// 23              records.append({"id": record_id, "kind": kind})
// 24          return replies.make_reply({
// 25              "success": True,
// 26              "message": NOTHING if len(records) == 0 else CONVERTED,
// 27              "workflow": converted,
// 28              "records": records,
// 29              "kind": kind,
// 30          }, status=200)
// 31      except ConversionError as error:
// 32          host_log.warning("...", error, exc_info=error)
// 33          return replies.make_reply({"success": False, "message": ...}, status=400)
// 34      except Exception as error:
// 35          host_log.error("...", error, exc_info=error)
// 36          return replies.make_reply({"success": False, "message": ...}, status=400)
#include "chartreshape.hpp"

namespace chartreshape {
namespace {
using namespace rt;

// The reply statuses: every failure, and the one reply of a converted
// document.
constexpr long failure_status = 400;
constexpr long success_status = 200;

// replies.make_reply(content, status=status)
Ref reply(Obj content, Obj status) {
  return method_kw(global(S::replies), S::make_reply, {content, status}, keywords<S::status>);
}

// {"success": False, "message": message}
Ref failure(Str message) {
  Ref content = dict();
  content.set_item(S::success, Py_False);
  content.set_item(S::message, message);
  return content;
}

// host_log.<level>(text, error, exc_info=error): the details of a failure.
void log_failure(Str level, Str text, Obj error) {
  method_kw(global(S::host_log), level, {text, error, error}, keywords<S::exc_info>);
}

// Lines 16-18: the converter's three results; whatever fails in the call or
// the unpacking is re-raised as the module's conversion error, caused by it.
void convert(Frame& f, Obj document, Ref* results) {
  try_except(
      f,
      [&] {
        f.at(16);
        unpack(global(S::convert_document)(document), 3, results);
      },
      except(17, PyExc_Exception, [&](Obj error) {
        f.at(18);
        Ref error_class = global(S::ConversionError);
        Ref message = formatted(S::conversion_failed, error.get());
        raise_from(error_class(message), error);
      }));
}

// Lines 19-30: the reply of a converted document.
Ref converted_reply(Frame& f, Ref* results) {
  Ref& kind = results[2];
  f.at(19);
  if (hasattr(kind, S::name)) {
    f.at(20);
    kind = kind.attr(S::name);
  }
  f.at(21);
  Ref records = list({});
  for_each(f, 22, results[1], [&](Obj record_id) {
    f.at(23);
    Ref record = dict();
    record.set_item(S::id, record_id);
    record.set_item(S::kind, kind);
    append(records, record);
  });
  f.at(24);
  Ref content = dict();
  content.set_item(S::success, Py_True);
  content.set_item(S::message, length(records) == 0 ? S::nothing_collected : S::converted_message);
  content.set_item(S::workflow, results[0]);
  content.set_item(S::records, records);
  content.set_item(S::kind, kind);
  return reply(content, int_constant<success_status>);
}

Async transform_workflow(Frame& f, Obj request) {
  try {
    f.at(11);
    Ref payload = co_await request.method(S::read_payload);
    f.at(12);
    Ref document = payload.method(S::get, S::workflow);
    f.at(13);
    if (document.is_none()) {
      f.at(14);
      co_return reply(failure(S::missing_workflow), int_constant<failure_status>);
    }
    Ref results[3];
    convert(f, document, results);
    co_return converted_reply(f, results);
  } catch (...) {
    // The try block awaits, so its clauses are written out.
    co_return except_clauses(f,
                             except_global(31, S::ConversionError,
                                           [&](Obj error) {
                                             f.at(32);
                                             log_failure(S::warning, S::log_not_converted, error);
                                             f.at(33);
                                             return reply(failure(S::not_converted), int_constant<failure_status>);
                                           }),
                             except(34, PyExc_Exception, [&](Obj error) {
                               f.at(35);
                               log_failure(S::error, S::log_failed, error);
                               f.at(36);
                               return reply(failure(S::not_handled), int_constant<failure_status>);
                             }));
  }
}

constexpr Str locals[] = {S::request, S::payload, S::document,  S::converted, S::collected,
                          S::kind,    S::records, S::record_id, S::error};
}  // namespace

const FunctionDef transform_def = define_coroutine<transform_workflow>({
    .name = S::transform_workflow,
    .qualname = S::transform_workflow,
    .line = 8,
    .segment = Seg::transform_workflow,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = locals,
});
}  // namespace chartreshape
