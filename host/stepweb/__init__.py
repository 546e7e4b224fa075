"""Stand-in of the host's web layer: a registry of request handlers served
over HTTP/1.1 on a local port with the standard library's asyncio streams,
and the request object the handlers get.

Each connection carries one POST request with a JSON body; the handler
registered for its path is awaited with a Request and returns a reply made
by stepweb.replies.make_reply."""
import asyncio
import json

from stepweb import replies
from steplog import host_log

MAX_HEAD_BYTES = 16 * 1024
MAX_BODY_BYTES = 8 * 1024 * 1024


class BadRequest(Exception):
    """A request that cannot be parsed; answered with its status."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Request:
    """One received request: its method, path and headers; the body is read
    from the connection when read_payload is awaited."""

    def __init__(self, method, path, headers, reader, length):
        self.method = method
        self.path = path
        self.headers = headers
        self._reader = reader
        self._length = length
        self._payload = None
        self._read = False

    async def read_payload(self):
        """The JSON body of the request (read once, then kept)."""
        if not self._read:
            body = await self._reader.readexactly(self._length)
            self._read = True
            self._payload = json.loads(body.decode("utf-8")) if body else None
        return self._payload


class HandlerRegistry:
    """Handlers by path; `@registry.on_post(path)` registers one."""

    def __init__(self):
        self.routes = {}

    def on_post(self, path):
        def register(handler):
            self.routes[path] = handler
            return handler
        return register

    async def serve(self, host="127.0.0.1", port=0):
        """Starts serving on `host` (loopback by default) and `port` (0: a
        free one); returns the asyncio server, whose sockets tell the port."""
        return await asyncio.start_server(self._connection, host, port, limit=MAX_HEAD_BYTES)

    async def _connection(self, reader, writer):
        try:
            reply = await self._answer(reader)
        except BadRequest as e:
            reply = replies.make_reply({"success": False, "message": str(e)}, status=e.status)
        try:
            writer.write(reply.http_bytes())
            await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    async def _answer(self, reader):
        method, path, headers = await read_head(reader)
        handler = self.routes.get(path)
        if handler is None:
            raise BadRequest(404, "no handler for this path")
        if method != "POST":
            raise BadRequest(405, "only POST is served")
        length = content_length(headers)
        try:
            reply = await handler(Request(method, path, headers, reader, length))
        except Exception:
            host_log.exception("handler of %s failed", path)
            raise BadRequest(500, "the handler failed")
        if not isinstance(reply, replies.Reply):
            host_log.error("handler of %s returned %r, not a reply", path, reply)
            raise BadRequest(500, "the handler failed")
        return reply


async def read_head(reader):
    """The request line and the headers (names in lower case)."""
    try:
        line = await reader.readline()
        parts = line.decode("latin-1").split()
        if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
            raise BadRequest(400, "malformed request line")
        headers = {}
        while True:
            line = await reader.readline()
            if line in (b"\r\n", b"\n"):
                break
            if not line:
                raise BadRequest(400, "incomplete request head")
            name, sep, value = line.decode("latin-1").partition(":")
            if not sep:
                raise BadRequest(400, "malformed header")
            headers[name.strip().lower()] = value.strip()
    except (ValueError, asyncio.LimitOverrunError):
        raise BadRequest(431, "request head too large")
    return parts[0], parts[1], headers


def content_length(headers):
    try:
        length = int(headers.get("content-length", "0"))
    except ValueError:
        raise BadRequest(400, "bad content length")
    if length < 0:
        raise BadRequest(400, "bad content length")
    if length > MAX_BODY_BYTES:
        raise BadRequest(413, "request body too large")
    return length


async def post_json(port, path, payload, host="127.0.0.1"):
    """A client of the stand-in server: posts `payload` as JSON and returns
    (status, decoded JSON body)."""
    reader, writer = await asyncio.open_connection(host, port)
    try:
        body = json.dumps(payload).encode("utf-8")
        head = "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (
            path, host, len(body))
        writer.write(head.encode("latin-1") + body)
        await writer.drain()
        response = await reader.read()
    finally:
        writer.close()
        await writer.wait_closed()
    head, _, content = response.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, json.loads(content.decode("utf-8"))
