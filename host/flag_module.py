"""Stand-in host: the flag owner that the matrix-multiplication override
switches, behind the path `path_first.path_second.path_third`."""
from types import SimpleNamespace


class flag_owner:
    def __init__(self):
        self.toggle_flag = False


path_first = SimpleNamespace(path_second=SimpleNamespace(path_third=flag_owner()))
