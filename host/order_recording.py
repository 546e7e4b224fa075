"""Recording objects of the stand-in host for the order of evaluation: a
proxy that notes, in a shared journal, what a compiled routine does with the
object it stands for (attribute reads and writes, item reads and writes,
operators, lengths, truth tests, iteration, hashing), in the order it does
it; and stand-ins that stop a routine at a chosen point.

Only what the routine itself does is noted: what the host's own Python code
does with a proxy it is handed (a block reading the dims of its input, say)
is not. A compiled routine runs no interpreter frame of its own, so an
operation comes from the routine when the frame below the proxy's method is
the one that called the routine (Journal.run)."""
import operator
import sys


class Stop(Exception):
    """Raised by a stopping stand-in: the routine went as far as needed."""


class Journal:
    def __init__(self):
        self.events = []
        self._caller = None

    def run(self, routine, *args, **kwargs):
        """routine(*args, **kwargs), noting what it does with the proxies;
        a Stop ends it quietly."""
        self._caller = sys._getframe()
        try:
            return routine(*args, **kwargs)
        except Stop:
            return None
        finally:
            self._caller = None

    def note(self, label, text, depth):
        """Notes `text % label` when the frame `depth` levels up (counted
        from this method) is the routine's caller."""
        if sys._getframe(depth) is self._caller:
            self.events.append((label, text % label))

    def of(self, *labels):
        """What was done with the given proxies, in order."""
        return [text for label, text in self.events if label in labels]


def _target(value):
    return object.__getattribute__(value, "_target") if isinstance(value, Recorded) else value


def _unwrapped(args, kwargs):
    return [_target(a) for a in args], {k: _target(v) for k, v in kwargs.items()}


def returning(function, label, journal, **returns):
    """function, whose result is recorded under `label` (`returns` as for
    Recorded)."""
    def call(*args, **kwargs):
        args, kwargs = _unwrapped(args, kwargs)
        return Recorded(function(*args, **kwargs), label, journal, **returns)
    return call


def stop(*args, **kwargs):
    """A callable that stops the routine that calls it."""
    raise Stop()


class Halt:
    """A value that stops the routine at its truth test or its iteration."""

    def __bool__(self):
        raise Stop()

    def __iter__(self):
        raise Stop()


def _binary(symbol, function):
    def left(self, other):
        self._note("%s " + symbol)
        return function(self._value(), _target(other))

    def right(self, other):
        self._note(symbol + " %s")
        return function(_target(other), self._value())
    return left, right


class Recorded:
    """Stands for `target` under `label`. Results are the target's own,
    except the results of calling the attributes named in `returns`, which
    are recorded in turn under the label given there."""

    __slots__ = ("_target", "_label", "_journal", "_returns")

    def __init__(self, target, label, journal, **returns):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_journal", journal)
        object.__setattr__(self, "_returns", returns)

    def _value(self):
        return object.__getattribute__(self, "_target")

    def _note(self, text):
        # Frames: note, _note, the special method, the one that used it.
        get = object.__getattribute__
        get(self, "_journal").note(get(self, "_label"), text, 3)

    def __getattribute__(self, name):
        get = object.__getattribute__
        if name in ("_value", "_note"):
            return get(self, name)
        target = get(self, "_target")
        if name == "__class__":  # isinstance() of the host's own code
            return type(target)
        get(self, "_journal").note(get(self, "_label"), "%s." + name, 2)
        value = getattr(target, name)
        returns = get(self, "_returns")
        if name in returns:
            value = returning(value, returns[name], get(self, "_journal"))
        return value

    def __setattr__(self, name, value):
        self._note("%s." + name + " =")
        setattr(self._value(), name, _target(value))

    def __getitem__(self, key):
        self._note("%s[" + repr(key) + "]")
        return self._value()[key]

    def __setitem__(self, key, value):
        self._note("%s[" + repr(key) + "] =")
        self._value()[key] = _target(value)

    def __len__(self):
        self._note("len(%s)")
        return len(self._value())

    def __iter__(self):
        self._note("iter(%s)")
        return iter(self._value())

    def __contains__(self, item):
        self._note("in %s")
        return item in self._value()

    def __bool__(self):
        self._note("bool(%s)")
        return bool(self._value())

    def __hash__(self):
        self._note("hash(%s)")
        return hash(self._value())

    def __call__(self, *args, **kwargs):
        self._note("%s()")
        args, kwargs = _unwrapped(args, kwargs)
        return self._value()(*args, **kwargs)

    def __repr__(self):
        return "Recorded(%r)" % (self._value(),)

    __add__, __radd__ = _binary("+", operator.add)
    __sub__, __rsub__ = _binary("-", operator.sub)
    __mul__, __rmul__ = _binary("*", operator.mul)
    __truediv__, __rtruediv__ = _binary("/", operator.truediv)
    __floordiv__, __rfloordiv__ = _binary("//", operator.floordiv)
    __mod__, __rmod__ = _binary("%", operator.mod)
    __and__, __rand__ = _binary("&", operator.and_)
    __eq__ = _binary("==", operator.eq)[0]
    __ne__ = _binary("!=", operator.ne)[0]
    __lt__ = _binary("<", operator.lt)[0]
    __le__ = _binary("<=", operator.le)[0]
    __gt__ = _binary(">", operator.gt)[0]
    __ge__ = _binary(">=", operator.ge)[0]

    def __iadd__(self, other):
        self._note("%s +=")
        return operator.iadd(self._value(), _target(other))

    def __neg__(self):
        self._note("-%s")
        return -self._value()


class RecordedText(str):
    """A text whose hashing is noted: a dict look-up keyed by it."""

    def __new__(cls, text, label, journal):
        made = super().__new__(cls, text)
        made.label, made.journal = label, journal
        return made

    def __hash__(self):
        self.journal.note(self.label, "hash(%s)", 2)
        return super().__hash__()
