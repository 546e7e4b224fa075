"""Stand-in of the host application's server object: `host_server.current`
is the running server, whose `handlers` registry serves the handlers that
modules register with `@host_server.current.handlers.on_post(path)`."""
from stepweb import HandlerRegistry


class host_server:
    current = None

    def __init__(self):
        self.handlers = HandlerRegistry()


host_server.current = host_server()
