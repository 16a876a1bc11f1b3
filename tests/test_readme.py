"""The README's Python examples: each runs as printed and shows what it really does."""

import ast
import contextlib
import io
import pathlib
import re
import sys
import tokenize
import types

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"

# What the README's install steps give a reader: the standard library, kestrune, and the one
# package it names for the examples.
INSTALLED = {"kestrune", "annotated_types"} | set(sys.stdlib_module_names)


def python_blocks():
    """(id, source) of every ```python block, dedented, named by its section and place in it."""
    blocks, section, seen = [], "top", {}
    body, indent, fence = None, 0, None
    for line in README.read_text().splitlines():
        stripped = line.strip()
        if fence is not None:
            if stripped.startswith("```"):
                if body is not None:
                    seen[section] = seen.get(section, 0) + 1
                    blocks.append((f"{section}-{seen[section]}", "\n".join(body) + "\n"))
                fence, body = None, None
            elif body is not None:
                body.append(line[indent:])
        elif stripped.startswith("```"):
            fence = stripped
            if stripped == "```python":
                body, indent = [], len(line) - len(line.lstrip())
        elif line.startswith("#"):
            section = re.sub(r"[^a-z0-9]+", "-", line.lstrip("#").strip().lower()).strip("-")
    return blocks


BLOCKS = python_blocks()


def expectations(source, tree):
    """The output the README shows for each expression statement, by the statement's first line.

    A comment on a statement's last line, or comment lines right below it at its indentation, is
    what the statement shows: its value's repr, or for a `print(...)` the printed lines."""
    comments = {}
    for tok in tokenize.generate_tokens(io.StringIO(source).readline):
        if tok.type == tokenize.COMMENT:
            comments[tok.start[0]] = (tok.start[1], tok.string[1:].removeprefix(" "))
    lines = source.splitlines()
    shown = {}
    for node in ast.walk(tree):
        if not isinstance(node, ast.Expr):
            continue
        parts, row = [], node.end_lineno
        if row in comments and lines[row - 1][: comments[row][0]].strip():
            parts.append(comments[row][1])
        row += 1
        while row in comments and not lines[row - 1][: comments[row][0]].strip() and comments[row][0] == node.col_offset:
            parts.append(comments[row][1])
            row += 1
        if parts:
            shown[node.lineno] = (is_print(node), parts)
    return shown


def is_print(node):
    return isinstance(node.value, ast.Call) and isinstance(node.value.func, ast.Name) and node.value.func.id == "print"


class Recorder(ast.NodeTransformer):
    """Routes each expression statement that has a shown output through `__shown__`."""

    def __init__(self, lines):
        self.lines = lines

    def visit_Expr(self, node):
        if node.lineno not in self.lines:
            return node
        call = ast.Call(
            func=ast.Name("__shown__", ast.Load()),
            args=[ast.Constant(node.lineno), ast.Lambda(ast.arguments([], [], None, [], [], None, []), node.value)],
            keywords=[],
        )
        return ast.copy_location(ast.Expr(call), node)


def flat(text):
    return " ".join(text.split())


def test_every_readme_example_is_read_and_shows_an_output():
    # Guards the extraction: a block it missed, or one that shows nothing, would go unchecked.
    assert len(BLOCKS) == README.read_text().count("```python") > 0
    assert [name for name, src in BLOCKS if not expectations(src, ast.parse(src))] == []


@pytest.mark.parametrize("source", [src for _, src in BLOCKS], ids=[name for name, _ in BLOCKS])
def test_readme_block_runs_and_shows_what_it_does(source):
    tree = ast.parse(source)
    imported = {
        (alias.name if isinstance(node, ast.Import) else node.module).split(".")[0]
        for node in ast.walk(tree)
        if isinstance(node, (ast.Import, ast.ImportFrom))
        for alias in node.names
    }
    assert imported <= INSTALLED, "the README's install steps do not bring these"

    shown = expectations(source, tree)
    got = {}

    def record(line, thunk):
        if shown[line][0]:
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                thunk()
            got[line] = out.getvalue().splitlines()
        else:
            got[line] = [repr(thunk())]

    tree = ast.fix_missing_locations(Recorder(shown).visit(tree))
    # A module of its own, so dataclasses and postponed annotations find their globals.
    module = types.ModuleType("readme_example")
    module.__shown__ = record
    sys.modules[module.__name__] = module
    try:
        exec(compile(tree, f"README.md ({source.splitlines()[0]})", "exec"), module.__dict__)
    finally:
        del sys.modules[module.__name__]

    # Every shown output was reached (an except block that never ran shows nothing) and matches.
    assert set(got) == set(shown)
    for line, (printed, parts) in shown.items():
        if printed:
            assert got[line] == parts, f"line {line} of the block"
        else:
            assert flat(got[line][0]) == flat(" ".join(parts)), f"line {line} of the block"
