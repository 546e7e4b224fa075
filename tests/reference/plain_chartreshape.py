"""chartreshape's coroutine entry written in plain Python: the baseline of
the benchmarks."""
from stepweb import replies
from steplog import host_log
from workflow_tools import ConversionError, convert_document


async def transform_workflow(request):
    try:
        payload = await request.read_payload()
        document = payload.get("workflow")
        if document is None:
            return replies.make_reply({"success": False, "message": "the request carries no workflow document"},
                                      status=400)
        try:
            converted, collected, kind = convert_document(document)
        except Exception as error:
            raise ConversionError("the workflow converter failed: %r" % (error,)) from error
        if hasattr(kind, "name"):
            kind = kind.name
        records = []
        for record_id in collected:
            records.append({"id": record_id, "kind": kind})
        return replies.make_reply({
            "success": True,
            "message": "the workflow holds no record to convert" if len(records) == 0 else "the workflow was converted",
            "workflow": converted,
            "records": records,
            "kind": kind,
        }, status=200)
    except ConversionError as error:
        host_log.warning("workflow not converted: %s", error, exc_info=error)
        return replies.make_reply({"success": False, "message": "the workflow document could not be converted"},
                                  status=400)
    except Exception as error:
        host_log.error("workflow request failed: %s", error, exc_info=error)
        return replies.make_reply({"success": False, "message": "the request could not be handled"}, status=400)
