"""Stand-in host: the path type of corvinDiT_nodes, working on real files.

A `path_type` is a text with the few methods the module uses. Only
`canonical_form`, `qualifies`, `entry_check`, `exists` and `lies_within`
follow symbolic links; `is_link` and `entry_prepare` look at the link itself,
and `make_ready` never passes through one."""
import fnmatch
import os
import stat

_DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def _directory_or_link(name, dir_fd):
    mode = os.stat(name, dir_fd=dir_fd, follow_symlinks=False).st_mode
    return stat.S_ISDIR(mode) or stat.S_ISLNK(mode)


class path_type:
    def __init__(self, *parts):
        self._text = os.path.join(*[os.fspath(p) for p in parts])

    def __fspath__(self):
        return self._text

    def __str__(self):
        return self._text

    def __repr__(self):
        return "path_type(%r)" % self._text

    def __eq__(self, other):
        return isinstance(other, path_type) and other._text == self._text

    def __hash__(self):
        return hash(self._text)

    def __truediv__(self, part):
        return type(self)(self._text, part)

    @property
    def parent_path(self):
        return type(self)(os.path.dirname(self._text))

    @property
    def entry_name(self):
        return os.path.basename(self._text)

    def exists(self):
        return os.path.exists(self._text)

    def canonical_form(self):
        """The path with every link resolved; FileNotFoundError when it is
        missing, and any other error of the file system as it is."""
        real = os.path.realpath(self._text)
        os.stat(real)
        return type(self)(real)

    def qualifies(self):
        """A directory the node files can be kept in."""
        return os.path.isdir(self._text)

    def make_ready(self, ready_option_1=False, ready_option_2=False):
        """Makes the directory: with ready_option_1 its missing parents too; with
        ready_option_2 an existing directory is not an error. Each directory
        on the way is opened in the one before it, and made there, never
        through a link (NotADirectoryError): one swapped for a link after the
        caller checked the path makes nothing where the link leads."""
        parts = [part for part in self._text.split(os.sep) if part]
        if not parts:
            # "" or the root, which os.mkdir refuses as missing or existing
            if not (self._text and ready_option_2):
                os.mkdir(self._text)
            return
        fd = os.open(os.sep if self._text.startswith(os.sep) else os.curdir, _DIRECTORY)
        try:
            for k, part in enumerate(parts):
                last = k == len(parts) - 1
                if last or ready_option_1:
                    try:
                        os.mkdir(part, dir_fd=fd)
                    except FileExistsError:
                        # An existing file is no directory made ready; a
                        # link is left to the open below, which refuses it.
                        if last and not (ready_option_2 and _directory_or_link(part, fd)):
                            raise
                parent, fd = fd, os.open(part, _DIRECTORY, dir_fd=fd)
                os.close(parent)
        finally:
            os.close(fd)

    def list_matching(self, pattern):
        """The entries of this directory whose names match `pattern`, by name."""
        return [self / name for name in sorted(os.listdir(self._text)) if fnmatch.fnmatchcase(name, pattern)]

    def entry_check(self):
        """A regular file (after links)."""
        return os.path.isfile(self._text)

    def is_link(self):
        return os.path.islink(self._text)

    def lies_within(self, directory):
        """Whether this path, in canonical form, is `directory` (in canonical
        form) or lies below it. A missing tail is kept as it is."""
        real = os.path.realpath(self._text)
        root = os.path.realpath(os.fspath(directory))
        return os.path.commonpath([real, root]) == root

    def entry_prepare(self):
        """Checks that the entry is still there, without following a link."""
        os.lstat(self._text)
