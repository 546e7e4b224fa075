"""Stand-in host: how workflow documents are kept in files (JSON text),
and a file that replaces another only as a whole."""
import contextlib
import errno
import json
import os
import secrets
import stat
import tempfile


def load(file):
    """The document of an open file."""
    return json.load(file)


def dumps(document):
    """The contents of a document's file (UTF-8 JSON text)."""
    return (json.dumps(document, indent=2) + "\n").encode("utf-8")


def _create_beside(directory, name):
    """A new file with a name of its own in `directory`, open for writing:
    (descriptor, path). Its mode is what the umask leaves of 0o666, as for
    any file the user makes."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(tempfile.TMP_MAX):
        path = os.path.join(directory, ".%s.%s.part" % (name, secrets.token_hex(4)))
        try:
            return os.open(path, flags, 0o666), path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free name for a temporary file", directory)


def _sync_directory(directory):
    """Makes a rename in `directory` durable."""
    fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@contextlib.contextmanager
def replacement(path):
    """A new (binary) file beside `path` that takes its place when the block
    ends normally, with the mode of the file it replaces (a new file gets
    the umask's default); when the block fails it is removed and `path`
    stays as it was."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise FileNotFoundError(errno.ENOENT, "no such directory for the file", directory)
    try:
        mode = stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        mode = None
    fd, temporary = _create_beside(directory, os.path.basename(path))
    try:
        with os.fdopen(fd, "wb") as out:
            if mode is not None:
                os.fchmod(out.fileno(), mode)
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    _sync_directory(directory)
