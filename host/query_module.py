"""Stand-in host: the query module of corvinDiT_nodes.

`run_query(arguments, query_option=encoding)` runs one program given as a
fixed argument list (never through a shell), with a time limit and a bound on
the output it reads, and returns its output decoded strictly. A program that
is missing, exits with a non-zero status, runs past the limit, writes more
than the bound or writes undecodable bytes raises an exception. Tests replace
`run_query` (or point it at a script of their own)."""
import os
import selectors
import subprocess
import time

TIME_LIMIT = 10.0          # seconds for the whole run
OUTPUT_LIMIT = 64 * 1024   # bytes of output read at most


class QueryFailed(Exception):
    """The query ran but gave no usable answer."""


def _read_bounded(stream, deadline):
    chunks, size = [], 0
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not selector.select(remaining):
                raise QueryFailed("the query ran past its time limit")
            chunk = os.read(stream.fileno(), 8192)
            if not chunk:
                return b"".join(chunks)
            size += len(chunk)
            if size > OUTPUT_LIMIT:
                raise QueryFailed("the query wrote more than %d bytes" % OUTPUT_LIMIT)
            chunks.append(chunk)


def run_query(arguments, query_option="utf-8"):
    if not isinstance(arguments, list) or not arguments or not all(isinstance(a, str) for a in arguments):
        raise TypeError("the query must be a non-empty list of str arguments")
    deadline = time.monotonic() + TIME_LIMIT
    process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, shell=False, close_fds=True)
    try:
        with process.stdout:
            output = _read_bounded(process.stdout, deadline)
        status = process.wait(timeout=max(deadline - time.monotonic(), 0.001))
    except BaseException:
        process.kill()
        process.wait()
        raise
    if status != 0:
        raise QueryFailed("the query exited with status %d" % status)
    return output.decode(query_option)
