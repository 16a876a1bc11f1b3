"""JSON entry points whose schemas call user code: one Python object per node within a call, each
call made once per value, the reports of the parsed objects, and what a member costs."""

import itertools
import json
import subprocess
import sys
import textwrap
from typing import Annotated, Literal

import annotated_types as at
import pytest

from growth import cost_ratio
from kestrune import ValidationError, Validator, intersection, recursive, union
from membership_helpers import hooked, no_hang


def outcome(call):
    try:
        return ("value", call())
    except ValidationError as error:
        return ("errors", error.errors)
    except KeyboardInterrupt:  # raised by a predicate of the table below, as a handler would
        return ("raised", "KeyboardInterrupt")


ENTRIES = {
    "is_valid_json": lambda v, doc: v.is_valid_json(doc),
    "validate_json": lambda v, doc: v.validate_json(doc),
    "validate_json_fail_fast": lambda v, doc: v.validate_json(doc, fail_fast=True),
    "load": lambda v, doc: v.load(doc),
    "load_fail_fast": lambda v, doc: v.load(doc, fail_fast=True),
}


def record_tree(depth, branching, data, bad=False):
    """Records named by their place, each holding `data` integers no other record holds; `bad`
    puts a string among the integers of the last leaf."""
    numbers = itertools.count()

    def make(level, name):
        children = [] if level == depth else [make(level + 1, f"{name}.{i}") for i in range(branching)]
        return {"name": name, "children": children, "data": [next(numbers) for _ in range(data)]}

    tree = make(0, "r")
    if bad:
        leaf = tree
        while leaf["children"]:
            leaf = leaf["children"][-1]
        leaf["data"].append("x")
    return tree


def records_of(tree):
    found = [tree]
    for child in tree["children"]:
        found += records_of(child)
    return found


RECORD_CHECKS = ["children_first", "record_first", "refined"]


def records_with_check(check, how):
    """Records whose every record also passes the predicate `check`, which the walk asks after it
    checked the record's children (in an intersection, or refining the record) or before."""
    if how == "refined":
        return recursive(
            lambda t: Annotated[Validator({"name": str, "children": list[t], "data?": list[int]}), at.Predicate(check)]
        )
    checked = Annotated[dict, at.Predicate(check)]
    if how == "record_first":
        return recursive(lambda t: intersection(checked, {"name": str, "children": list[t], "data?": list[int]}))
    return recursive(lambda t: intersection({"name": str, "children": list[t], "data?": list[int]}, checked))


# ---------------------------------------------------------------------------------------------
# A predicate is handed one object per record, whether it sees a record before or after its
# children, and a record's object holds the very objects handed over for its children.


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("how", RECORD_CHECKS)
@pytest.mark.parametrize("bad", [False, True], ids=["member", "outside"])
def test_a_predicate_is_handed_one_object_per_node(entry, how, bad):
    handed = []
    v = Validator(records_with_check(lambda d: handed.append(d) or True, how))
    tree = record_tree(depth=3, branching=2, data=3, bad=bad)
    document = json.dumps(tree)
    expected = outcome(lambda: Validator(records_with_check(lambda d: True, how)).validate(json.loads(document)))

    got = outcome(lambda: ENTRIES[entry](v, document))

    if entry == "is_valid_json":
        assert got == ("value", not bad)
    elif bad:
        assert got[0] == "errors" and got[1] == (expected[1][:1] if "fail_fast" in entry else expected[1])
    assert all(type(d) is dict for d in handed)
    names = [d["name"] for d in handed]
    assert len(names) == len(set(names)), "a record was handed over twice"
    by_name = dict(zip(names, handed))
    for record in handed:
        for child in record["children"]:
            if child["name"] in by_name:
                assert child is by_name[child["name"]], f"{child['name']} is not the object handed over"
    if not bad:
        assert sorted(names) == sorted(r["name"] for r in records_of(tree))
    if entry.startswith("load") and not bad:
        assert all(r is by_name[r["name"]] for r in records_of(got[1]))


# ---------------------------------------------------------------------------------------------
# Schemas that call user code, on members and non-members: every JSON entry point reports what
# the parsed objects report, and calls the user's code once per value (no two values of these
# documents are alike).


def logged(log, test):
    def run(value):
        log.append(json.dumps(value, sort_keys=True))
        return test(value)

    return run


def raise_on_negatives(value):
    if value < 0:
        raise ValueError(f"negative: {value}")
    return True


def identifier_json(log):
    word = Annotated[str, at.Predicate(logged(log, str.isidentifier))]
    return recursive(lambda j: union(None, bool, int, float, word, list[j], dict[str, j]))


def named_records(log):
    return records_with_check(logged(log, lambda d: d["name"] != "r.1"), "children_first")


def odd_marker_lists(log):
    odd = hooked(logged(log, lambda value: isinstance(value, int) and value % 2 == 1), "Odd")
    return recursive(lambda r: union(odd, list[r], list[union(r, str)]))


def short_odd_lists(log):
    odd = hooked(logged(log, lambda value: isinstance(value, int) and value % 2 == 1), "Odd")
    return Annotated[list[union(odd, str)], at.Predicate(logged(log, lambda items: len(items) < 4))]


def raising_predicate(log):
    return list[union(str, Annotated[int, at.Predicate(logged(log, raise_on_negatives))])]


def checked_containers(log):
    check = at.Predicate(logged(log, bool))
    return recursive(lambda j: union(None, int, str, Annotated[list[j], check], Annotated[dict[str, j], check]))


def checked_items(log):
    triple = Annotated[list[int], at.Predicate(logged(log, lambda items: len(items) == 3))]
    return list[union({"id": int, "tags": list[str]}, triple)]


def checked_int_lists(log):
    triple = Annotated[list, at.Predicate(logged(log, lambda items: len(items) == 3))]
    return list[intersection(list[int], triple)]


def tagged_records(log):
    """Records told apart by a tag, the first of them with a predicate on a field after the tag."""
    checked = Annotated[int, at.Predicate(logged(log, lambda n: n >= 0))]
    return list[
        union(
            {"kind": Literal["a"], "n": checked},
            {"kind": Literal["b", "c"], "n": int, "tags?": list[str]},
            {"kind": Literal["c"], "n": str},
        )
    ]


def tagged_open_records(log):
    """Tagged records that admit any other key: a dict of more entries than the tag dispatch of
    Python objects takes is checked member by member there."""
    checked = Annotated[int, at.Predicate(logged(log, lambda n: n >= 0))]
    return list[union({"kind": Literal["a"], "n": checked, str: object}, {"kind": Literal["b"], "n": int, str: object})]


def many_keys(kind, n):
    return "{" + ", ".join([f'"k{i}": {i}' for i in range(70)] + [f'"n": {n}', f'"kind": "{kind}"']) + "}"


def is_even(value):
    return isinstance(value, int) and value % 2 == 0


def items_beside_an_intersection(first):
    """A union whose one member for lists is a definition's list of texts, beside an intersection
    that walks a list's items before its last member refuses every list, and a first member that
    calls user code (an instance test, or a predicate on dicts) and refuses lists at once."""

    def make(log):
        if first == "instance":
            head = {"a": hooked(logged(log, is_even), "Even")}
        else:
            head = Annotated[dict, at.Predicate(logged(log, bool))]
        return union(head, intersection(list[None], bool | dict), recursive(lambda X: list[str] | tuple[X, ...]))

    return make


def lists_checked_under_a_root_union(log):
    return union(list[Annotated[list[int], at.Predicate(logged(log, lambda items: items != [5]))]], int)


def interrupted_at_three(items):
    if items == [3]:
        raise KeyboardInterrupt
    return True


def interrupted_under_a_root_union(log):
    return union(list[Annotated[list[int], at.Predicate(logged(log, interrupted_at_three))]], int)


USER_CODE = {
    "identifier_json": (
        identifier_json,
        [
            '{"a": ["b", 1, 2.5, null, true, {"c": ["d", "e"]}], "f": "g"}',
            '{"a": ["b", 1, 2.5, null, true, {"c": ["d", "not one"]}], "f": "g"}',
            '["a b", {"c": "d"}, [3, "e f"]]',
        ],
    ),
    "named_records": (
        named_records,
        [
            json.dumps(record_tree(2, 2, 2)).replace('"r.1"', '"r.x"'),
            json.dumps(record_tree(2, 2, 2)),
            json.dumps(record_tree(2, 2, 2, bad=True)),
        ],
    ),
    "odd_marker_lists": (odd_marker_lists, ["[1, [3, [5]], [7]]", '[1, [3, ["a", 4]], [6, [9]]]', '[[2], "b"]']),
    "short_odd_lists": (short_odd_lists, ['[1, "a", 3]', '[1, "a", 3, "b"]', '[1, 2]']),
    "raising_predicate": (raising_predicate, ['["a", 1, 2]', '["a", 1, -2, "b", -3]']),
    # Refused before any container is checked by its predicate, after some are, and a member.
    "checked_containers": (
        checked_containers,
        ['[[1, 2.5], {"a": [3]}]', '[{"a": [3]}, [1, 2.5], {"b": [4]}]', '[{"a": [3, "c"]}, [1]]'],
    ),
    # Items of a top-level array: records the tree answers beside lists checked by a predicate; a
    # member, a record refused between two such lists, and a list its predicate refuses.
    "checked_items": (
        checked_items,
        [
            '[{"id": 1, "tags": ["a"]}, [1, 2, 3], {"id": 2, "tags": []}, [4, 5, 6]]',
            '[[1, 2, 3], {"id": "x", "tags": ["b"]}, [4, 5], {"id": 3, "tags": [7]}]',
            '[{"id": 1, "tags": []}, [1, 2]]',
        ],
    ),
    # An item refused inside by the first member of an intersection before the second asks the
    # predicate about it.
    "checked_int_lists": (checked_int_lists, ['[[1, "b", 3], [4, 5, 6], [7, 8]]', "[[1, 2, 3], [4, 5, 6]]"]),
    # Found by their tag, with the predicate's field before the tag in the document: members; an
    # item refused by the predicate; by a field of the one member of its tag; by both members of
    # its tag; an unknown tag, no tag and a tag that is no string.
    "tagged_records": (
        tagged_records,
        [
            '[{"n": 5, "kind": "b"}, {"kind": "a", "n": 3}, {"n": "x", "kind": "c"}]',
            '[{"n": 2, "kind": "b"}, {"n": -1, "kind": "a"}, {"kind": "a", "n": 4}]',
            '[{"n": 2, "kind": "b", "tags": [1]}, {"n": 6, "kind": "a"}]',
            '[{"n": 7, "kind": "a"}, {"n": 1.5, "kind": "c"}]',
            '[{"n": 8, "kind": "a"}, {"n": 1, "kind": "d"}]',
            '[{"n": 9, "kind": "a"}, {"n": 1}]',
            '[{"n": 10, "kind": "a"}, {"n": 1, "kind": 1}]',
        ],
    ),
    # The same with seventy other keys before the predicate's field and the tag.
    "tagged_open_records": (
        tagged_open_records,
        [f"[{many_keys('b', 1)}, {many_keys('a', 2)}]", f"[{many_keys('b', 3)}, {many_keys('a', -4)}]"],
    ),
    # The intersection is collected beside the member for lists, and its report is as deep and
    # comes first; a member; a list the member for lists reports deeper; dicts for the first member.
    **{
        f"items_beside_an_intersection_{first}": (
            items_beside_an_intersection(first),
            ["[1]", '["a", 1]', '["a"]', "[null]", '[["a"], []]', '{"a": 2}', '{"a": 3}'],
        )
        for first in ("instance", "predicate")
    },
    # The union collects the member for lists whole in fail-fast mode too: the predicate is asked
    # about every list item after the first item is refused.
    "lists_checked_under_a_root_union": (
        lists_checked_under_a_root_union,
        ["[1, [2], [3]]", "[[2], 1, [5], [4]]", "[[2], [3]]", "7"],
    ),
    # The predicate raises KeyboardInterrupt about an item after the first refused one.
    "interrupted_under_a_root_union": (interrupted_under_a_root_union, ["[1, [2], [3]]", "[[2], [3], 1]"]),
}
USER_CASES = [(name, i) for name, (_, documents) in USER_CODE.items() for i in range(len(documents))]


# Each JSON entry point beside the call on the parsed document that it answers as.
PYTHON_TWINS = {
    "is_valid_json": lambda v, parsed: v.is_valid(parsed),
    "validate_json": lambda v, parsed: v.validate(parsed),
    "validate_json_fail_fast": lambda v, parsed: v.validate(parsed, fail_fast=True),
    "load": lambda v, parsed: v.validate(parsed) or parsed,
    "load_fail_fast": lambda v, parsed: v.validate(parsed, fail_fast=True) or parsed,
}


@pytest.mark.parametrize("name, index", USER_CASES, ids=[f"{n}-{i}" for n, i in USER_CASES])
def test_user_code_is_called_once_per_value_and_reports_are_those_of_the_parsed_objects(name, index):
    make, documents = USER_CODE[name]
    document = documents[index]
    log = []
    v = Validator(make(log))
    for data in (document, document.encode()):
        for entry, call in ENTRIES.items():
            log.clear()
            wanted = outcome(lambda: PYTHON_TWINS[entry](Validator(make(log)), json.loads(document)))
            asked = list(log)
            fresh = Validator(make(log))
            for validator in (fresh, fresh, v):  # the first call builds the tables
                log.clear()
                got = outcome(lambda: call(validator, data))
                assert len(log) == len(set(log)), f"{entry} asked about a value twice: {log}"
                assert got == wanted, entry
                assert log == asked, f"{entry} asked {log}, the parsed document's walk {asked}"


# ---------------------------------------------------------------------------------------------
# Cost. A predicate on every record of a chain converts each record once: a chain twice as long
# (with twice the data) costs about twice as much through every entry point, where converting
# each record's whole subtree afresh costs four times as much.


def chain(records, data):
    node = {"name": "leaf", "children": [], "data": list(range(data))}
    for i in range(records - 1):
        node = {"name": f"n{i}", "children": [node], "data": list(range(i * data, (i + 1) * data))}
    return json.dumps(node)


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("how", RECORD_CHECKS)
def test_a_chain_twice_as_long_costs_about_twice_as_much(entry, how):
    v = Validator(records_with_check(lambda d: isinstance(d, dict), how))
    short, long = chain(40, 500), chain(80, 500)
    call = ENTRIES[entry]
    with no_hang(60):
        assert cost_ratio(lambda: call(v, long), lambda: call(v, short), repeat=15, under=3) < 3


# A predicate on every string of the recursive JSON type: validate_json and load of a member cost
# about what is_valid_json costs, in time and in memory (load holds the parsed result besides).

IDENTIFIER_JSON = recursive(
    lambda j: union(None, bool, int, float, Annotated[str, at.Predicate(str.isidentifier)], list[j], dict[str, j])
)


def identifier_rows(count):
    rows = [[f"w{i}_{j}" for j in range(6)] + [i, i * 0.5, i % 2 == 0, None, {"k": f"v{i}"}] for i in range(count)]
    return json.dumps(rows)


@pytest.mark.parametrize("entry", ["validate_json", "validate_json_fail_fast", "load"])
def test_a_member_costs_about_what_is_valid_json_costs(entry):
    v = Validator(IDENTIFIER_JSON)
    document = identifier_rows(8000)
    assert v.is_valid_json(document) is True
    call = ENTRIES[entry]
    with no_hang(60):
        assert cost_ratio(lambda: call(v, document), lambda: v.is_valid_json(document), repeat=5, under=3) < 3


# Records beside one list that a predicate checks, first or last among the items of a top-level
# array: a member costs is_valid_json and validate_json less than load, which makes and walks
# the Python objects of every record (only that list's are made here).
TRIPLE = Annotated[list[int], at.Predicate(lambda items: len(items) == 3)]
RECORDS_AND_A_TRIPLE = list[union({"id": int, "name": str, "tags": list[str]}, TRIPLE)]


def records_and_a_triple(count, first):
    records = [json.dumps({"id": i, "name": f"n{i}", "tags": ["a", "b"]}) for i in range(count)]
    return "[" + ", ".join(["[1, 2, 3]", *records] if first else [*records, "[1, 2, 3]"]) + "]"


@pytest.mark.parametrize("entry", ["is_valid_json", "validate_json"])
@pytest.mark.parametrize("first", [True, False], ids=["first", "last"])
def test_a_member_with_one_item_checked_by_a_predicate_costs_less_than_load(entry, first):
    v = Validator(RECORDS_AND_A_TRIPLE)
    document = records_and_a_triple(20_000, first).encode()
    assert v.is_valid_json(document) is True
    call = ENTRIES[entry]
    with no_hang(60):
        assert cost_ratio(lambda: call(v, document), lambda: v.load(document), repeat=5, under=1) < 1


# Each call runs in a child process: first unbounded, to measure the address space is_valid_json
# and json.loads add at their peak; then under a cap (RLIMIT_AS) of what is_valid_json needs,
# plus the parsed result for load, with a quarter more and 16 MB to spare.
MEMORY_SCRIPT = textwrap.dedent(
    """
    import json, resource, sys
    from typing import Annotated
    import annotated_types as at
    from kestrune import Validator, recursive, union

    def status(field):
        for line in open("/proc/self/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

    v = Validator(recursive(lambda j: union(None, bool, int, float, Annotated[str, at.Predicate(str.isidentifier)], list[j], dict[str, j])))
    v.is_valid("x")
    with open(sys.argv[1], "rb") as f:
        document = f.read()
    call, cap = sys.argv[2], int(sys.argv[3])
    before = status("VmSize")
    if cap:
        resource.setrlimit(resource.RLIMIT_AS, (before + cap, resource.getrlimit(resource.RLIMIT_AS)[1]))
    if call == "json.loads":
        result = json.loads(document)
    elif call == "validate_json_fail_fast":
        result = v.validate_json(document, fail_fast=True)
    else:
        result = getattr(v, call)(document)
    assert result is True or result is None or call in ("load", "json.loads")
    print(status("VmPeak") - before)
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_a_member_is_validated_and_loaded_within_the_memory_is_valid_json_needs(tmp_path):
    path = tmp_path / "document.json"
    path.write_text(identifier_rows(25_000))  # about 3 MB

    def run(call, cap=0):
        done = subprocess.run(
            [sys.executable, "-c", MEMORY_SCRIPT, str(path), call, str(cap)], capture_output=True, text=True, timeout=300
        )
        assert done.returncode == 0, f"{call} under a cap of {cap >> 20} MB: {done.stderr[-800:]}"
        return int(done.stdout)

    answer = run("is_valid_json")
    parsed = run("json.loads")
    margin = 16 << 20
    cap = answer + answer // 4 + margin
    run("is_valid_json", cap)
    run("validate_json", cap)
    run("validate_json_fail_fast", cap)
    run("load", cap + parsed + parsed // 4)
