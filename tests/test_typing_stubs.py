"""The installed type stub: a type checker reads it, and it names what the module has."""

import ast
import pathlib
import re
import subprocess
import sys

import kestrune
from kestrune import ValidationError, Validator, _kestrune

USAGE = pathlib.Path(__file__).parent / "typed_usage"
STUB = pathlib.Path(kestrune.__file__).parent / "_kestrune.pyi"


def test_mypy_accepts_typed_use_and_reports_each_wrong_call(tmp_path):
    ok, wrong = USAGE / "usage_ok.py", USAGE / "usage_wrong.py"
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path), "--no-error-summary", str(ok), str(wrong)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert "No module named mypy" not in done.stderr, "install the package's test extra"
    errors = re.findall(r"^(.*?):(\d+): error: (.*)$", done.stdout, re.MULTILINE)
    assert errors, done.stdout + done.stderr
    assert [e for e in errors if pathlib.Path(e[0]).name != wrong.name] == []
    marked = {n for n, line in enumerate(wrong.read_text().splitlines(), 1) if re.search(r"# wrong: ", line)}
    assert {int(line) for _, line, _ in errors} == marked, done.stdout


def test_stubtest_finds_no_difference_between_stub_and_runtime(tmp_path):
    # stubtest imports the package and compares every name, signature and __all__ with the stub.
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kestrune"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert "No module named mypy" not in done.stderr, "install the package's test extra"
    assert done.returncode == 0 and "error" not in done.stdout, done.stdout + done.stderr


def stub_tree():
    return ast.parse(STUB.read_text())


def stub_class(name):
    return next(node for node in stub_tree().body if isinstance(node, ast.ClassDef) and node.name == name)


def test_stub_is_installed_beside_the_marker():
    assert STUB.is_file()
    assert (STUB.parent / "py.typed").is_file()


def test_stub_all_is_the_module_all():
    assigned = next(
        node.value for node in stub_tree().body if isinstance(node, ast.Assign) and node.targets[0].id == "__all__"
    )
    assert ast.literal_eval(assigned) == _kestrune.__all__


def test_stub_declares_every_method_of_validator():
    declared = {node.name for node in stub_class("Validator").body if isinstance(node, ast.FunctionDef)}
    public = {name for name in vars(Validator) if not name.startswith("_")}
    assert {name for name in declared if not name.startswith("_")} == public
    # Every constructor, operator and copy hook the stub promises is one the class defines.
    assert declared - public <= set(vars(Validator))


def test_stub_declares_the_attributes_of_validation_error():
    declared = {node.target.id for node in stub_class("ValidationError").body if isinstance(node, ast.AnnAssign)}
    try:
        Validator(int).validate("a")
    except ValidationError as error:
        assert declared == set(error.errors[0]) | {"errors"}
        assert {type(getattr(error, name)) for name in declared - {"errors", "path"}} == {str}


def test_stub_constants_are_the_module_constants():
    values = {
        node.target.id: ast.literal_eval(node.value)
        for node in stub_tree().body
        if isinstance(node, ast.AnnAssign) and node.value is not None
    }
    assert values == {name: getattr(kestrune, name) for name in values}
    assert set(values) == {"MAX_SCHEMA_DEPTH", "MAX_DEFINITIONS", "MAX_SCHEMA_NODES"}
