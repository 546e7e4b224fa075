"""Stand-in host: how workflow documents are kept in files (JSON text),
and a file that replaces another only as a whole."""
import contextlib
import errno
import json
import os
import tempfile


def load(file):
    """The document of an open file."""
    return json.load(file)


def dumps(document):
    """The contents of a document's file (UTF-8 JSON text)."""
    return (json.dumps(document, indent=2) + "\n").encode("utf-8")


@contextlib.contextmanager
def replacement(path):
    """A new (binary) file beside `path` that takes its place when the block
    ends normally; when the block fails it is removed and `path` stays as
    it was."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise FileNotFoundError(errno.ENOENT, "no such directory for the file", directory)
    fd, temporary = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".", suffix=".part")
    try:
        with os.fdopen(fd, "wb") as out:
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
