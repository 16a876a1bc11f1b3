"""The value texts plain reprlib gives, to hold kestrune's against, and lists held many times."""

import reprlib

# The formatter's limits, in the order the module sets them.
FORMATTER_LIMITS = [
    ("maxlevel", 12),
    ("maxtuple", 32),
    ("maxlist", 32),
    ("maxarray", 32),
    ("maxdict", 32),
    ("maxset", 32),
    ("maxfrozenset", 32),
    ("maxdeque", 32),
    ("maxstring", 80),
    ("maxlong", 80),
    ("maxother", 80),
]


def plain_text(value):
    """The value text of a container as plain reprlib with those limits writes it (the builtin
    repr when reprlib raises), cut to 80 characters and "..."."""
    formatter = reprlib.Repr()
    for name, limit in FORMATTER_LIMITS:
        setattr(formatter, name, limit)
    try:
        text = formatter.repr(value)
    except Exception:
        text = repr(value)
    return text if len(text) <= 80 else text[:80] + "..."


def list_holding_itself(times):
    """A list holding itself `times` times."""
    value = []
    value.extend([value] * times)
    return value


def chain(length, times, last=None):
    """`length` lists, each holding the next one `times` times; the innermost holds `last` (by
    default it is empty)."""
    value = [] if last is None else last
    for _ in range(length):
        value = [value] * times
    return value
