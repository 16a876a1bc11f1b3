"""The quoted form of keys in messages: escapes for what could hide in or fuse with the quote."""

import unicodedata

import pytest

from kestrune import Validator

SUFFIX = (
    " is declared twice in this record: a name and the same name with a trailing `?` are one field, "
    "so write it once with the type and the optionality it has"
)


def quoted_in_message(key):
    # A key declared both plain and optional is refused with the key in its quoted form.
    with pytest.raises(ValueError) as info:
        Validator({key: int, key + "?": str})
    message = str(info.value)
    assert message.startswith("the key ") and message.endswith(SUFFIX)
    return message[len("the key ") : -len(SUFFIX)]


@pytest.mark.parametrize(
    ("key", "quoted"),
    [
        ("name", '"name"'),
        ("", '""'),
        ('say "hi"', r'"say \"hi\""'),
        ("back\\slash", r'"back\\slash"'),
        ("t\tr\rn\n", r'"t\tr\rn\n"'),
        ("nul\0", r'"nul\0"'),
        ("bell\a", r'"bell\u{7}"'),
        ("del\x7f", r'"del\u{7f}"'),
        ("c1\x85", r'"c1\u{85}"'),
        # Separators other than the space are not printable.
        ("no\u00a0break", r'"no\u{a0}break"'),
        ("line\u2028sep", r'"line\u{2028}sep"'),
        ("a b", '"a b"'),
        # Format characters, private use and unassigned code points.
        ("zero\u200bwidth", r'"zero\u{200b}width"'),
        ("private\ue000", r'"private\u{e000}"'),
        ("last\U0010ffff", r'"last\u{10ffff}"'),
        # Combining and enclosing marks extend the grapheme before them.
        ("e\u0301", r'"e\u{301}"'),
        ("keycap1\u20e3", r'"keycap1\u{20e3}"'),
        ("\u0301", r'"\u{301}"'),
        # Printable characters beyond ASCII stand as they are.
        ("caf\u00e9", '"caf\u00e9"'),
        ("\u4e2d\u6587", '"\u4e2d\u6587"'),
        ("\U0001f600", '"\U0001f600"'),
    ],
    ids=lambda v: ascii(v),
)
def test_quoted_form(key, quoted):
    assert quoted_in_message(key) == quoted


def test_every_escaped_character_is_one_python_would_not_print_or_a_mark():
    # A differential sample of the code space against the interpreter's own notion of printable.
    for cp in list(range(0, 0x3000)) + list(range(0x10000, 0x11000, 7)) + [0xE0001, 0xE0100, 0xFFFFD]:
        ch = chr(cp)
        if ch in '"\\\t\r\n\0?' or 0xD800 <= cp <= 0xDFFF:
            continue
        escaped = not ch.isprintable() or unicodedata.category(ch) in ("Mn", "Me")
        expected = f'"\\u{{{cp:x}}}"' if escaped else f'"{ch}"'
        assert quoted_in_message(ch) == expected, hex(cp)
