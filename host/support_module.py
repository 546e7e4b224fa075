"""Stand-in host: the file transfer of corvinDiT_nodes.

`transfer(source, destination)` moves a file and never replaces one: the
destination name is created exclusively (a hard link, or an exclusive create
and copy when the two lie on different file systems), so a file that appears
there first, even between a check and the move, is kept and the move fails
with FileExistsError. Links are never followed."""
import errno
import os


def _copy_exclusive(source, destination):
    fd_in = os.open(source, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        fd_out = os.open(destination, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        try:
            while True:
                chunk = os.read(fd_in, 1 << 16)
                if not chunk:
                    break
                os.write(fd_out, chunk)
        except BaseException:
            os.close(fd_out)
            os.unlink(destination)
            raise
        os.close(fd_out)
    finally:
        os.close(fd_in)


def transfer(source, destination):
    try:
        os.link(source, destination, follow_symlinks=False)
    except OSError as e:
        if e.errno not in (errno.EXDEV, errno.EPERM, errno.EOPNOTSUPP):
            raise
        _copy_exclusive(source, destination)
    os.unlink(source)
