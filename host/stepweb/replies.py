"""Replies of the stand-in web layer: a status and a JSON body."""
import json

REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
           413: "Payload Too Large", 431: "Request Header Fields Too Large", 500: "Internal Server Error"}


class Reply:
    def __init__(self, status, content, body):
        self.status = status
        self.content = content
        self.body = body

    def http_bytes(self):
        head = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
            self.status, REASONS.get(self.status, "Status"), len(self.body))
        return head.encode("latin-1") + self.body


def make_reply(content, status=200):
    """A reply whose body is `content` as JSON (encoded at once, so that a
    value JSON cannot carry fails here, in the handler)."""
    return Reply(status, content, json.dumps(content).encode("utf-8"))
