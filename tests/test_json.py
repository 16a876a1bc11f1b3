"""JSON input: parser messages and positions, conformance against json.loads, is_valid_json against is_valid."""

import contextlib
import json
import math
import sys
import threading
import tracemalloc
import re
from typing import Annotated, Any, Literal, Optional, TypedDict

import pytest

from kestrune import ValidationError, Validator, anything, nothing

from growth import cost_ratio


def json_error(validator, data, **kwargs):
    with pytest.raises(ValidationError) as info:
        validator.validate_json(data, **kwargs)
    return info.value


# ---------------------------------------------------------------------------------------------
# Parser messages, with their line and column

# (document, the error text). Every one of the parser's twenty messages appears at least once.
MESSAGES = [
    ("[1", "EOF while parsing a list at line 1 column 2"),
    ('{"a": 1', "EOF while parsing an object at line 1 column 7"),
    ('{"a": 1,', "EOF while parsing an object at line 1 column 8"),
    ('"abc', "EOF while parsing a string at line 1 column 4"),
    ('"ab\\', "EOF while parsing a string at line 1 column 4"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ("   ", "EOF while parsing a value at line 1 column 3"),
    ("[1,\n", "EOF while parsing a value at line 2 column 0"),
    ("-", "EOF while parsing a value at line 1 column 1"),
    ("1e", "EOF while parsing a value at line 1 column 2"),
    ("tr", "EOF while parsing a value at line 1 column 2"),
    ('{"a" 1}', "expected `:` at line 1 column 6"),
    ("[1 2]", "expected `,` or `]` at line 1 column 4"),
    ('{"a": 1 "b": 2}', "expected `,` or `}` at line 1 column 9"),
    ("trux", "expected ident at line 1 column 4"),
    ("[\n  nul]", "expected ident at line 2 column 6"),
    ("]", "expected value at line 1 column 1"),
    ("[1, @]", "expected value at line 1 column 5"),
    ("NaN", "expected value at line 1 column 1"),
    ("-Infinity", "invalid number at line 1 column 2"),
    ('"\\x"', "invalid escape at line 1 column 3"),
    ('"\\u12G4"', "invalid escape at line 1 column 6"),
    ("01", "invalid number at line 1 column 2"),
    ("1.a", "invalid number at line 1 column 3"),
    ("[1.]", "invalid number at line 1 column 4"),
    ("1e400", "number out of range at line 1 column 5"),
    ("[0, -1e400]", "number out of range at line 1 column 10"),
    ('"\\udc00"', "invalid unicode code point at line 1 column 7"),
    (b'"\xff"', "invalid unicode code point at line 1 column 2"),
    (b'"\xc3("', "invalid unicode code point at line 1 column 3"),
    (b'"\xed\xa0\x80"', "invalid unicode code point at line 1 column 3"),
    ('"\t"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"),
    ("{1: 2}", "key must be a string at line 1 column 2"),
    ('{"a": 1, 2: 3}', "key must be a string at line 1 column 10"),
    ('"\\ud800\\u0041"', "lone leading surrogate in hex escape at line 1 column 13"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ('{"a": 1,}', "trailing comma at line 1 column 9"),
    ("1 2", "trailing characters at line 1 column 3"),
    ("[1]\n\n x", "trailing characters at line 3 column 2"),
    ('"\\ud800x"', "unexpected end of hex escape at line 1 column 8"),
    ('"\\ud800"', "lone leading surrogate in hex escape at line 1 column 8"),
    ('{"\\ud800": 1}', "lone leading surrogate in hex escape at line 1 column 9"),
    ('"\\ud800\\n"', "unexpected end of hex escape at line 1 column 9"),
    ("[" * 202 + "]" * 202, "recursion limit exceeded at line 1 column 202"),
    ("[" * 201 + "1" + "]" * 201, "recursion limit exceeded at line 1 column 202"),
    ('{"a":' * 201 + "1" + "}" * 201, "recursion limit exceeded at line 1 column 1006"),
]


def cut(text):
    return text if len(text) <= 80 else text[:80] + "..."


@pytest.mark.parametrize("document, text", MESSAGES)
def test_parser_messages(document, text):
    as_bytes = document if isinstance(document, bytes) else document.encode()
    inputs = [as_bytes] if isinstance(document, bytes) else [document, as_bytes]
    for data in inputs:
        err = json_error(anything, data)
        assert (err.code, err.path, err.expected, err.value) == ("json_invalid", (), "valid JSON", cut(text))
        assert str(err) == f"expected valid JSON, got {cut(text)} [json_invalid]"
        assert len(err.errors) == 1
        assert anything.is_valid_json(data) is False
        with pytest.raises(ValidationError):
            anything.load(data)


def test_every_message_is_in_the_table():
    messages = {text.rsplit(" at line ", 1)[0] for _, text in MESSAGES}
    assert len(messages) == 20


def test_a_long_error_text_is_cut_to_80_characters():
    err = json_error(anything, '"\t"')
    assert err.value == "control character (\\u0000-\\u001F) found while parsing a string at line 1 column ..."
    assert len(err.value) == 83


def test_fail_fast_plays_no_part_in_a_parse_error():
    assert str(json_error(anything, "[1,]", fail_fast=True)) == str(json_error(anything, "[1,]"))


def test_lone_surrogate_str():
    doc = '["\ud800"]'
    err = json_error(anything, doc)
    assert err.value == "input string is not valid UTF-8 (contains a lone surrogate)"
    assert err.code == "json_invalid"
    assert anything.is_valid_json(doc) is False
    with pytest.raises(ValidationError):
        anything.load(doc)


@pytest.mark.parametrize("data", [bytearray(b"[1]"), memoryview(b"[1]"), 1, None, ["[1]"], object()])
def test_input_must_be_str_or_bytes(data):
    for method in (anything.validate_json, anything.load):
        with pytest.raises(TypeError, match="^JSON input must be a str or bytes object$"):
            method(data)
    assert anything.is_valid_json(data) is False


def test_subclasses_of_str_and_bytes_are_read_as_their_text():
    class S(str):
        def __str__(self):
            return "[2]"

    class B(bytes):
        pass

    assert anything.load(S("[1, 2]")) == [1, 2]
    assert anything.load(B(b'{"a": 1}')) == {"a": 1}
    assert Validator(list[int]).is_valid_json(S("[1]")) is True


def test_argument_errors_come_before_parsing():
    with pytest.raises(TypeError):
        anything.validate_json("{", fail_fast=1)
    with pytest.raises(TypeError):
        anything.load()
    with pytest.raises(TypeError):
        anything.is_valid_json(data="1")
    with pytest.raises(TypeError):
        anything.load("1", "2")


# ---------------------------------------------------------------------------------------------
# Conformance against json.loads


def reject_constant(name):
    raise ValueError(f"non-standard constant {name}")


def python_parse(data):
    """(True, value) when Python's json module accepts the document with NaN and Infinity off."""
    try:
        return True, json.loads(data, parse_constant=reject_constant)
    except (ValueError, RecursionError):
        return False, None


def same(a, b):
    """Equal values of exactly the same types, dict keys in the same order, floats bit for bit."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


BIG = "1" + "0" * 100
CORPUS = [
    # numbers
    "0", "-0", "1", "-1", "123", "1.5", "-1.5", "0.1", "-0.0", "0e0", "0E+1", "1e5", "1E5", "1e+5",
    "1e-5", "1.5e3", "2.5E-3", "0.1e1", "9223372036854775807", "9223372036854775808",
    "-9223372036854775808", "-9223372036854775809", "18446744073709551616", BIG, "-" + BIG,
    "[" + ",".join(str(10**k) for k in range(25)) + "]",
    "1.7976931348623157e308", "1e308", "5e-324", "2.2250738585072014e-308", "1e-400", "-1e-400",
    "[1e-999999999]", "123456789012345678901234567890.5", "0.30000000000000004",
    "01", "-01", "-", "--1", "+1", ".5", "1.", "1.e5", "2.", "0.e1", "1e", "1e+", "1ee2", "0x1",
    "- 1", "1 2", "Infinity", "-Infinity", "NaN", "[NaN]", "[-Infinity]", "infinity", "nan", "\uff11",
    # strings and escapes
    '""', '"a"', '"\\""', '"\\\\"', '"\\/"', '"\\b\\f\\n\\r\\t"', '"\\u0041"', '"\\u00e9"', '"\\u20ac"',
    '"\\ud83d\\ude00"', '"\\uD834\\uDD1E"', '"\\u0000"', '"a\\u0000b"', '"é"', '"😀"', '"\x7f"',
    '"' + "x" * 300 + '"', '"' + "\\n" * 50 + '"', '"long ascii text with an escape \\t in the middle"',
    '"\\x"', '"\\u12"', '"\\u12G4"', '"\\U0041"', '"\\a"', "\"\\'\"", "'a'", '"abc', '"\t"', '"a\nb"',
    '"\x00"', '"\\ud800\\u"', '"\\ud800\\ud800"',
    # UTF-8 in bytes documents
    b'"\xf0\x9f\x98\x80"', b'"\xc3\xa9"', b'"\xff"', b'"\xc3"', b'"\xc3("', b'"\xed\xa0\x80"',
    b'"\xf4\x90\x80\x80"', b'"\xc0\x80"', b'"\xe0\x80\x80"', b'"\x80"', b'["\xe2\x82"]',
    # whitespace
    " [1] ", "\t\n\r[1]", "[1]\n", "[1\n,\n2]", "\x0c[1]", "\u00a0[1]", "[1]\x0b", b"\x00", "",
    " ", "\n",
    # structure and nesting
    "[]", "{}", "[1,2]", '{"a":1,"b":[true,false,null]}', '{"a":1,"a":2}', '{"b":1,"a":2,"b":3}',
    '{"":0}', '{"\\u0061":1,"a":2}', '[[[]]]', '{"a":{"b":{}}}', "[" * 200 + "]" * 200,
    "[" * 201 + "]" * 201, "true", "false", "null", "[true, false, null]",
    "[1,]", '{"a":1,}', "[,1]", "{,}", '{"a"}', '{"a":}', "{a:1}", "{1:1}", "[1;2]", "[}", "{]",
    "[1]]", "]", "tru", "truex", "True", "null1", "[1] [2]", '"a" "b"', '{"a":1}x', "[1,2", '{"a":1',
    "[", "{", '{"a":[1,{"b":[2,{"c":3}]}]}',
    # values of more bytes than the parser goes through between two looks at pending signals
    '"' + "\u00e9" * 40_000 + '"', '"' + "\\n" * 40_000 + '"', '"' + "\\u00e9" * 20_000 + '"',
    '"' + "x" * 70_000 + "\\n" + "\u00e9" * 40_000 + '"', "[" + ",".join(['"' + "\u00e9" * 1000 + '"'] * 100) + "]",
    "0." + "0" * 70_000 + "1e70001", "1" + "0" * 70_000 + "e-70000", "1" * 70_000 + "e-69990",
    "-0." + "0" * 70_000, "1." + "7" * 70_000, "1e" + "0" * 70_000 + "5", "1e-" + "0" * 70_000 + "400",
    # halfway between two doubles, and just above it past the 70,000th digit
    "9007199254740993" + "0" * 70_000 + "e-70000", "9007199254740993" + "0" * 70_000 + "1e-70001",
    "-" + "9" * 70_000, "[" + "1" * 70_000 + "]",
    # a str document, and a string, past the size made and encoded in pieces, of every width
    '"' + "a" * 8_000_000 + "\u00e9\u20ac\U0001f600" * 100_000 + '"',
]

# Documents Python's json module accepts that this parser refuses on purpose.
STRICTER = {
    # a string holding a lone surrogate is not Unicode text
    '"\\udc00"', '"\\ud800\\u0041"', '"\\ud800"', '"\\ud800\\ud800"',
    # nor are UTF-8 bytes of a surrogate (json.loads decodes bytes with surrogatepass)
    b'"\xed\xa0\x80"',
    # a number too large for a double is not silently infinity
    "1e400", "-1e400", "1e309", "[0, -1e400]", "1" + "0" * 400 + "." + "0" * 70_000,
    # no byte-order mark and no UTF-16 or UTF-32 detection: bytes are UTF-8
    b"\xef\xbb\xbf[]", b"[\x001\x00]\x00", b"\xff\xfe[\x00]\x00",
    # nesting stops at 200 levels below the top
    "[" * 202 + "]" * 202, "[" * 500 + "]" * 500,
}
CORPUS += sorted((d for d in STRICTER if d not in CORPUS), key=repr)


def as_inputs(document):
    """The document as bytes, and as str too when it is UTF-8 text."""
    raw = document if isinstance(document, bytes) else document.encode("utf-8", "surrogatepass")
    try:
        return [raw, raw.decode("utf-8")]
    except UnicodeDecodeError:
        return [raw]


@pytest.mark.parametrize("document", CORPUS, ids=lambda d: repr(d)[:40])
def test_conformance_with_json_loads(document):
    python_accepted_some_form = False
    for data in as_inputs(document):
        accepted, expected = python_parse(data)
        python_accepted_some_form |= accepted
        ours_accepts = anything.is_valid_json(data)
        if document in STRICTER:
            assert not ours_accepts
            with pytest.raises(ValidationError):
                anything.load(data)
            continue
        assert ours_accepts is accepted
        if accepted:
            assert same(anything.load(data), expected)
        else:
            assert json_error(anything, data).code == "json_invalid"
    if document in STRICTER:
        assert python_accepted_some_form, "json.loads refuses this document; it does not belong in STRICTER"


def test_many_distinct_short_keys_and_strings():
    # Keys that share prefixes, lengths and cache slots must never be confused.
    keys = [f"k{i}" for i in range(3000)] + [f"key_{i:012d}" for i in range(500)] + ["", "a" * 16, "a" * 17]
    doc = {k: [k, i, f"{k}\u00e9"] for i, k in enumerate(keys)}
    text = json.dumps(doc)
    for _ in range(2):
        loaded = anything.load(text)
        assert same(loaded, doc)
        assert same(anything.load(text.encode()), doc)


def test_keys_sharing_their_ends_cost_what_varied_keys_cost():
    # Keys of one length that differ only in their middle bytes must not share hash slots.
    n = 20000
    pad = "k" * 12
    same_ends = "{" + ",".join(f'"{pad}{i:08d}{pad}": {i}' for i in range(n)) + "}"
    varied = "{" + ",".join(f'"{i:08d}{pad}{pad}": {i}' for i in range(n)) + "}"
    validator = Validator(dict[str, int])
    assert validator.is_valid_json(same_ends) and validator.is_valid_json(varied)
    ratio = cost_ratio(
        lambda: validator.is_valid_json(same_ends), lambda: validator.is_valid_json(varied), under=5
    )
    assert ratio < 5, ratio


def test_escaped_keys_equal_their_plain_spelling():
    loaded = anything.load('[{"ab": 1}, {"a\\u0062": 2}, {"\\u00e9t\\u00e9": 3}]')
    assert loaded == [{"ab": 1}, {"ab": 2}, {"été": 3}]
    assert all(type(k) is str for d in loaded for k in d)


def test_repeated_key_keeps_first_position_and_last_value():
    loaded = anything.load('{"a": 1, "b": 2, "a": 3}')
    assert list(loaded.items()) == [("a", 3), ("b", 2)]


def test_numbers_keep_their_written_kind():
    loaded = anything.load("[1, 1.0, 1e2, -0, -0.0, 12345678901234567890]")
    assert [type(x) for x in loaded] == [int, float, float, int, float, int]
    assert loaded[5] == 12345678901234567890
    assert math.copysign(1, loaded[4]) == -1


def test_load_returns_the_parsed_object_and_validate_json_none():
    v = Validator(list[int])
    assert v.load("[1, 2]") == [1, 2] and type(v.load("[1, 2]")) is list
    assert v.validate_json(b"[1, 2]") is None


def test_failed_documents_release_what_was_built():
    # Parse errors deep inside large documents, repeated: nothing built may be kept.
    bad = "[" + ", ".join(f'{{"k{i}": ["x{i}", {i}, {i}.5, {10**30}]}}' for i in range(2000)) + ", }]"
    good = bad[:-4] + "]"
    anything.load(good)
    for _ in range(3):
        with pytest.raises(ValidationError):
            anything.load(bad)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(20):
            with pytest.raises(ValidationError):
                anything.load(bad)
            anything.load(good)
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert after - before < 64 * 1024


def test_collection_state_is_restored_after_a_build():
    import gc

    assert gc.isenabled()
    try:
        for data in ('{"a": [1, 2]}', "[1, {]"):
            gc.disable()
            with contextlib.suppress(ValidationError):
                anything.load(data)
            assert not gc.isenabled()
            gc.enable()
            with contextlib.suppress(ValidationError):
                anything.load(data)
            assert gc.isenabled()
    finally:
        gc.enable()


def test_threads_parse_alike():
    docs = [json.dumps({f"f{i}": [i, f"s{i}", {"n": i * 1.5}] for i in range(t, t + 200)}) for t in range(8)]
    expected = [json.loads(d) for d in docs]
    failures = []

    def work(k):
        for _ in range(50):
            if not same(anything.load(docs[k]), expected[k]) or not anything.is_valid_json(docs[k]):
                failures.append(k)
                return

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ---------------------------------------------------------------------------------------------
# Integers beyond the interpreter's digit limit


@pytest.fixture
def digit_limit():
    old = sys.get_int_max_str_digits()
    yield sys.set_int_max_str_digits
    sys.set_int_max_str_digits(old)


@pytest.mark.parametrize("limit, digits, accepted", [(4300, 4300, True), (4300, 4301, False), (640, 700, False), (0, 5000, True)])
def test_integer_digit_limit(digit_limit, limit, digits, accepted):
    digit_limit(limit)
    number = "9" * digits
    # a later value of a repeated key must not hide the number from is_valid_json
    for doc in (number, f'{{"a": [0, -{number}]}}', f'{{"a": {number}, "a": 1}}'):
        assert anything.is_valid_json(doc) is accepted
        assert nothing.is_valid_json(doc) is False
        assert Validator(list[str]).is_valid_json(doc) is False
        if accepted:
            assert anything.load(doc) == json.loads(doc)
        else:
            err = json_error(anything, doc)
            assert err.value.startswith("number out of range at line 1 column ")
            # the column names the number's last digit
            assert int(err.value.rsplit(" ", 1)[1]) == doc.rindex("9") + 1
    hidden = f'{{"a": {number}, "a": 1}}'
    for schema in (dict[str, int], dict[str, object], object):
        assert Validator(schema).is_valid_json(hidden) is accepted


# ---------------------------------------------------------------------------------------------
# is_valid_json answers as is_valid over the parsed document


class Point(TypedDict):
    x: int
    y: float


DOCUMENTS = [
    "1", "-7", "0", "1.0", "-0.0", "2.5", "1e5", "true", "false", "null", '"a"', '""', '"\\u00e9"',
    "12345678901234567890", "-98765432109876543210987654321", "[]", "[1, 2]", "[1, 2.0]", "[true, 1]",
    "[1.5, 2.5]", '[1, "a"]', '["a", "b"]', "[[1], [2, 3]]", '[[1], [2, "x"]]', "[[]]", "[null]",
    '{"a": 1}', '{"x": 1, "y": 2.5}', '{"x": 1, "y": 2}', '{"x": "a", "x": 1, "y": 0.5}',
    '{"x": 1, "y": 0.5, "z": null}', '{"y": 0.5}', "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]",
    "[" * 150 + "]" * 150,
]

SCHEMAS = [
    int, float, bool, str, bytes, None, list[int], list[float], list[bool], list[str], list[list[int]],
    list[None], tuple[int, str], tuple[int, ...], list[tuple[int]], list[list], list, anything, nothing,
    dict[str, int], Point, list[Point], Optional[int], int | str, Literal["a", 1], Literal[True],
    list[int | float], dict[str, float | int],
]


@pytest.mark.parametrize("schema", SCHEMAS, ids=repr)
def test_is_valid_json_agrees_with_is_valid(schema):
    v = schema if isinstance(schema, Validator) else Validator(schema)
    for doc in DOCUMENTS:
        expected = v.is_valid(json.loads(doc))
        assert v.is_valid_json(doc) is expected, doc
        assert v.is_valid_json(doc.encode()) is expected, doc
        if expected:
            assert v.validate_json(doc) is None
        else:
            with pytest.raises(ValidationError):
                v.validate_json(doc)


def test_bool_and_int_rules():
    assert Validator(int).is_valid_json("true") is True
    assert Validator(bool).is_valid_json("1") is False
    assert Validator(float).is_valid_json("1") is False
    assert Validator(int).is_valid_json("1.0") is False
    assert Validator(int).is_valid_json("1" * 40) is True
    assert Validator(tuple[int, ...]).is_valid_json("[1]") is False
    assert str(json_error(Validator(int), "1.0")) == "expected int, got 1.0 [int_type]"


def test_validation_errors_of_a_parsed_document():
    err = json_error(Validator(list[list[int]]), "[[1], [2, \"x\"], 3.5]")
    assert str(err) == (
        "2 validation errors:\nat [1][1]: expected int, got 'x' [int_type]\nat [2]: expected list, got 3.5 [list_type]"
    )
    err = json_error(Validator(list[list[int]]), "[[1], [2, \"x\"], 3.5]", fail_fast=True)
    assert str(err) == "at [1][1]: expected int, got 'x' [int_type]"


def test_json_values_become_python_objects_only_for_checks_that_need_them():
    import annotated_types as at

    seven = Validator(Annotated[int, at.MultipleOf(7)])
    assert seven.is_valid_json("14") is True
    assert seven.is_valid_json("15") is False
    big = Validator(Annotated[int, at.Gt(10**30)])
    assert big.is_valid_json(str(10**31)) is True and big.is_valid_json(str(10**29)) is False
    seen = []
    record = Validator(Annotated[list, at.Predicate(lambda x: seen.append(x) or True)])
    assert record.is_valid_json('[1, {"a": [null, 2.5]}]') is True
    assert seen == [[1, {"a": [None, 2.5]}]]


def test_is_valid_json_inside_a_predicate_of_is_valid_json():
    import annotated_types as at

    inner = Validator(list[int])
    outer = Validator(list[Annotated[str, at.Predicate(lambda s: inner.is_valid_json(s))]])
    assert outer.is_valid_json('["[1, 2]", "[3]"]') is True
    assert outer.is_valid_json('["[1, 2]", "[\\"x\\"]"]') is False


# ---------------------------------------------------------------------------------------------
# load checks the elements of a top-level array as they are built; validate_json walks the tree
# first. Both must report exactly what checking the parsed objects reports.

ITEMS = Validator(list[{"a": int, "b?": list[str]}])
ITEM_DOCUMENTS = [
    "[]",
    '[{"a": 1}, {"a": 2, "b": ["x", "y"]}]',
    '[{"a": "one"}, {"a": 2}]',  # the first element refused
    '[{"a": 1}, {"a": 2, "b": ["x", 3]}, {"a": 3}]',  # one in the middle
    '[{"a": 1}, {"a": 2}, {"z": 3}]',  # the last
    '[[{"a": 1}]]',  # an array inside the array is an element like any other
    '{"a": 1}',  # no top-level array: the parsed object is walked afterwards
    "7",
]


def outcome_of(call):
    try:
        return ("value", call())
    except ValidationError as error:
        return ("errors", error.errors)


@pytest.mark.parametrize("document", ITEM_DOCUMENTS)
@pytest.mark.parametrize("fail_fast", [False, True])
def test_json_entry_points_report_what_the_parsed_objects_report(document, fail_fast):
    fresh = ITEMS.__copy__()  # no tables yet: the first load walks the finished objects
    expected = outcome_of(lambda: ITEMS.validate(json.loads(document), fail_fast=fail_fast))
    for v in (fresh, fresh, ITEMS):
        got = outcome_of(lambda: v.load(document, fail_fast=fail_fast))
        if expected[0] == "value":
            assert got == ("value", json.loads(document))
        else:
            assert got == expected
        got = outcome_of(lambda: v.validate_json(document, fail_fast=fail_fast))
        assert got == (expected if expected[0] == "errors" else ("value", None))


# Constraints and literals read on the tree must answer as the parsed objects do, at the edges
# of 64-bit and double arithmetic too.
import annotated_types as at  # noqa: E402

EDGE_SCHEMAS = [
    Annotated[int, at.Ge(2**53)],
    Annotated[float, at.Gt(2**53)],
    Annotated[int, at.Lt(2.5)],
    Annotated[int, at.Ge(-(2**63))],
    Annotated[int, at.MultipleOf(-3)],
    Annotated[int, at.MultipleOf(2**70)],
    Annotated[str, at.MinLen(3), at.MaxLen(4)],
    Annotated[list, at.MinLen(2)],
    Annotated[dict, at.MaxLen(1)],
    Annotated[Any, at.MinLen(1)],
    Annotated[str, re.compile("é+x?")],
    Literal[0.0, "é", 2**63, -5, True],
    Literal[2**70],
    list[Literal["a", "b", 3]],
]
EDGE_DOCUMENTS = [
    "9007199254740992", "9007199254740993", "9007199254740992.0", "9007199254740993.5", "2.5", "2",
    "-9223372036854775808", "-9223372036854775809", "-9", "9", "0", "-0.0", "0.0", "true", "1",
    str(2**70), str(2**71), str(2**63), '"é"', '"ééé"', '"éééx"', '"abcde"', '"ab"', "[1, 2]",
    "[1]", '{"a": 1}', "{}", '["a", 3, "b"]', '["a", 3.0]', "-5", "null", "[]",
]


@pytest.mark.parametrize("schema", EDGE_SCHEMAS, ids=repr)
def test_constraints_and_literals_on_the_tree_answer_as_python_objects_do(schema):
    v = Validator(schema)
    for doc in EDGE_DOCUMENTS:
        expected = v.is_valid(json.loads(doc))
        assert v.is_valid_json(doc) is expected, doc
        if expected:
            assert v.validate_json(doc) is None
        else:
            with pytest.raises(ValidationError):
                v.validate_json(doc)


# A schema that admits every JSON value lets load skip the walk, unless the document is nested
# so deep that a limit could refuse it; the outcome must be that of checking the objects.
from kestrune import recursive  # noqa: E402

ANY_JSON = recursive(lambda j: None | bool | int | float | str | list[j] | dict[str, j])
SHALLOW_ANY = recursive(lambda j: list[j] | dict[str, j] | int | str)  # no float, bool, null


def nested_array(depth, leaf="1"):
    return "[" * depth + leaf + "]" * depth


@pytest.mark.parametrize(
    "v",
    [ANY_JSON, SHALLOW_ANY, Validator(dict[str, Any]), Validator(list[Any]), anything, Validator(Any)],
    ids=["json_type", "json_type_without_floats", "dict_of_any", "list_of_any", "anything", "Any"],
)
@pytest.mark.parametrize(
    "document",
    [nested_array(d) for d in (1, 100, 126, 127, 128, 129, 150, 199)]
    + ['{"a": [1.5, null, true, {"b": "c"}]}', "2.5", "null", '"x"', "[]", "{}"],
)
def test_load_of_a_schema_admitting_all_json_reports_what_the_objects_report(v, document):
    v.is_valid(None)  # the tables: later loads know what the schema admits
    expected = outcome_of(lambda: v.validate(json.loads(document)))
    got = outcome_of(lambda: v.load(document))
    assert got == (("value", json.loads(document)) if expected[0] == "value" else expected)
