"""Stand-in host: the file transfer of corvinDiT_nodes.

`transfer(source, destination)` moves a regular file and never replaces one.
Both paths must be absolute and normalized. Every directory on the way is
opened from the root, one component at a time, relative to the one before it
and never through a link, and the file is then moved between the two open
directories: a directory that is a link, or that was swapped for one after
the caller checked it, refuses the move with NotADirectoryError (ENOTDIR), a
source that is a link with OSError (ELOOP), and one that is no regular file
with OSError (EINVAL). A source that shares its file with another name
(a hard link, maybe to a file outside) is refused with OSError (EMLINK). The
destination name is created exclusively from the open source, never from its
name (a hard link of the open file, or an exclusive create and copy when the
two lie on different file systems), so a file that appears there first is
kept and the move fails with FileExistsError, and a name swapped after the
check never reaches the destination. The source name is removed only while
it still names the file that was moved; otherwise it is left and the move
fails with OSError (ESTALE), the moved file staying in place."""
import errno
import os
import stat

_DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# Never waits: a FIFO put in the file's place opens at once and is refused.
_SOURCE = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
_NEW_FILE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def _open_parent(path):
    """A descriptor of the directory that holds `path`, and the last name."""
    parts = path.split(os.sep)
    if parts[0] != "" or any(part in ("", ".", "..") for part in parts[1:]):
        raise ValueError("an absolute, normalized path is needed, not %r" % path)
    fd = os.open(os.sep, _DIRECTORY)
    try:
        for part in parts[1:-1]:
            parent, fd = fd, os.open(part, _DIRECTORY, dir_fd=fd)
            os.close(parent)
    except BaseException:
        os.close(fd)
        raise
    return fd, parts[-1]


def _copy_exclusive(source_fd, directory, name):
    """Copies the open source into the new file `name` of `directory`."""
    out = os.open(name, _NEW_FILE, 0o644, dir_fd=directory)
    try:
        while chunk := os.read(source_fd, 1 << 16):
            while chunk:
                chunk = chunk[os.write(out, chunk):]
    except BaseException:
        os.close(out)
        os.unlink(name, dir_fd=directory)
        raise
    os.close(out)


def _link_open_file(source_fd, directory, name):
    """Makes `name` of `directory` a new name of the open file itself."""
    try:
        os.link("/proc/self/fd/%d" % source_fd, name, dst_dir_fd=directory, follow_symlinks=True)
    except OSError as e:
        if e.errno not in (errno.EXDEV, errno.EPERM, errno.EOPNOTSUPP):
            raise
        _copy_exclusive(source_fd, directory, name)


def _move(source_dir, source_name, destination_dir, destination_name):
    source_fd = os.open(source_name, _SOURCE, dir_fd=source_dir)
    try:
        checked = os.fstat(source_fd)
        if not stat.S_ISREG(checked.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", source_name)
        # Another name of the file may lie anywhere, outside the tree too;
        # moving it would leave the destination sharing that file.
        if checked.st_nlink > 1:
            raise OSError(errno.EMLINK, "the file has another name", source_name)
        _link_open_file(source_fd, destination_dir, destination_name)
        # The name may have been swapped since the check. A swap between this
        # look and the unlink costs only that name, which lies in the tree.
        now = os.stat(source_name, dir_fd=source_dir, follow_symlinks=False)
        if (now.st_dev, now.st_ino) != (checked.st_dev, checked.st_ino):
            raise OSError(errno.ESTALE, "the source name was replaced during the move and is left", source_name)
        os.unlink(source_name, dir_fd=source_dir)
    finally:
        os.close(source_fd)


def transfer(source, destination):
    source_dir, source_name = _open_parent(source)
    try:
        destination_dir, destination_name = _open_parent(destination)
        try:
            _move(source_dir, source_name, destination_dir, destination_name)
        finally:
            os.close(destination_dir)
    finally:
        os.close(source_dir)
