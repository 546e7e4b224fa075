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


def _create_beside(directory_fd, name):
    """A new file with a name of its own in the open directory, open for
    writing: (descriptor, name). Its mode is what the umask leaves of 0o666,
    as for any file the user makes."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(tempfile.TMP_MAX):
        temporary = ".%s.%s.part" % (name, secrets.token_hex(4))
        try:
            return os.open(temporary, flags, 0o666, dir_fd=directory_fd), temporary
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free name for a temporary file", name)


@contextlib.contextmanager
def replacement(path):
    """A new (binary) file beside `path` that takes its place when the block
    ends normally, with the mode of the file it replaces (a new file gets
    the umask's default); when the block fails it is removed and `path`
    stays as it was. The directory is opened once and every step works in
    it, so a directory moved meanwhile gets the whole replacement and leaves
    nothing behind."""
    directory, name = os.path.split(os.path.abspath(path))
    try:
        directory_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | getattr(os, "O_CLOEXEC", 0))
    except (FileNotFoundError, NotADirectoryError):
        raise FileNotFoundError(errno.ENOENT, "no such directory for the file", directory) from None
    try:
        try:
            mode = stat.S_IMODE(os.stat(name, dir_fd=directory_fd).st_mode)
        except FileNotFoundError:
            mode = None
        fd, temporary = _create_beside(directory_fd, name)
        try:
            with os.fdopen(fd, "wb") as out:
                if mode is not None:
                    os.fchmod(out.fileno(), mode)
                yield out
                out.flush()
                os.fsync(out.fileno())
            os.replace(temporary, name, src_dir_fd=directory_fd, dst_dir_fd=directory_fd)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary, dir_fd=directory_fd)
            raise
        os.fsync(directory_fd)  # makes the rename durable
    finally:
        os.close(directory_fd)
