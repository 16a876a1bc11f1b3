"""A/B timing of two builds of kestrune in one run: the work tree against a given commit.

    python bench/ab.py 566ec8e                # 5 rounds of 25 timed calls per workload and build
    python bench/ab.py 566ec8e --quick        # smaller data, 3 rounds of 10 calls
    python bench/ab.py 566ec8e --cores 2,3    # the timing children pinned to these cores

Run it with an interpreter that holds scikit-build-core (build/venv-3.11/bin/python after
tools/run-tests), so the builds need no download. Each build is installed with
`pip install --target` into a directory of its own under build/ab/: the commit's from a temporary
`git worktree`, kept by its hash so a later run reuses it; the work tree's through the CMake tree
build/ab/tree-work, so a rebuild compiles only what changed. Nothing outside build/ is written.

A timing on a busy machine drifts by more than the differences worth seeing, and two builds
timed one after the other in one process would share a heap and caches. So each workload runs
in fresh child processes, one per build in turn (A B A B ...), each child timing its calls after
one untimed call, with the collector off as timeit does; the table shows each build's best time
and the ratio work tree / commit (above 1: the work tree is slower). Each child also states what
its calls answered, and a row whose two builds answered differently says so.
"""

import argparse
import gc
import json
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Annotated, Any, Callable, Literal, TypedDict

import annotated_types as at

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
AB = ROOT / "build" / "ab"

sys.path.insert(0, str(HERE))
from run import json_type, json_value  # noqa: E402

# ---------------------------------------------------------------------------------------------
# Data, made the same way on every run, so both builds and any two runs check the same values.


class Author(TypedDict):
    name: Annotated[str, at.MinLen(1), at.MaxLen(100)]
    email: Annotated[str, at.MinLen(3), at.MaxLen(254)]
    timestamp: Annotated[int, at.Ge(0)]


class Commit(TypedDict):
    sha: Annotated[str, at.MinLen(40), at.MaxLen(40)]
    author: Author
    message: Annotated[str, at.MinLen(1), at.MaxLen(2000)]
    additions: Annotated[int, at.Ge(0), at.Le(1_000_000)]
    deletions: Annotated[int, at.Ge(0), at.Le(1_000_000)]
    kind: Literal["commit", "merge", "revert"]


def commit_record(i: int, valid: bool) -> dict:
    record = {
        "sha": f"{i * 2654435761 % 16**40:040x}",
        "author": {"name": f"author {i % 97}", "email": f"a{i % 97}@example.org", "timestamp": 1_600_000_000 + i},
        "message": f"change number {i}: " + "x" * (i % 50),
        "additions": i % 500,
        "deletions": i % 300,
        "kind": ("commit", "merge", "revert")[i % 3],
    }
    if not valid:
        # One to three violations a record, in different fields and at both depths.
        broken = [
            lambda: record.update(additions=-1),
            lambda: record["author"].update(name=""),
            lambda: record.update(kind="squash"),
            lambda: record.update(sha=record["sha"][:12]),
            lambda: record.update(message="m" * 2001),
            lambda: record["author"].update(timestamp=-5),
        ]
        for k in range(1 + i % 3):
            broken[(i + 2 * k) % len(broken)]()
    return record


def make_data(quick: bool) -> dict:
    value = json_value(400_000 if quick else 4_000_000)
    count = 1_000 if quick else 10_000
    mixed = [commit_record(i, valid=i % 2 == 0) for i in range(count)]
    return {
        "json_value": value,
        "json_text": json.dumps(value).encode(),
        "commits": mixed,
        "valid_commits": mixed[::2],
    }


def workloads(data: dict) -> dict[str, Callable[[], Any]]:
    """The calls to time, by row name; the schemas are built by the build being timed."""
    from kestrune import Validator

    v_json = Validator(json_type())
    v_commits = Validator(list[Commit])
    value, text = data["json_value"], data["json_text"]
    size = f"{len(text) / 1e6:.1f} MB"
    mixed, valid = data["commits"], data["valid_commits"]
    return {
        f"recursive JSON type, {size} value: is_valid": lambda: v_json.is_valid(value),
        f"recursive JSON type, {size} value: validate": lambda: v_json.validate(value),
        f"recursive JSON type, {size} text: validate_json": lambda: v_json.validate_json(text),
        f"recursive JSON type, {size} text: load": lambda: v_json.load(text),
        f"{len(mixed)} commits, half invalid: validate": lambda: v_commits.validate(mixed),
        f"{len(valid)} valid commits: is_valid": lambda: v_commits.is_valid(valid),
        f"{len(valid)} valid commits: validate": lambda: v_commits.validate(valid),
    }


def outcome(call: Callable[[], Any], data: dict) -> str:
    """What a call answered, in words two builds can be compared by."""
    from kestrune import ValidationError

    try:
        result = call()
    except ValidationError as error:
        first = error.errors[0]
        return f"{len(error.errors)} violations, the first {first['code']} at {first['path']}"
    if isinstance(result, bool):
        return f"answered {result}"
    if result is None:
        return "member"
    return "loaded the value" if result == data["json_value"] else "loaded something else"


# ---------------------------------------------------------------------------------------------
# A child: one workload of one build.


def child(name: str, data_path: str, runs: int, cores: list[int] | None, build_dir: str) -> None:
    if cores:
        os.sched_setaffinity(0, cores)
    import kestrune

    # PYTHONPATH puts the build first; a build missing there would let the environment's
    # installed kestrune be timed in its place.
    if not Path(kestrune.__file__).resolve().is_relative_to(Path(build_dir).resolve()):
        raise SystemExit(f"kestrune was imported from {kestrune.__file__}, not from {build_dir}")
    with open(data_path, "rb") as f:
        data = pickle.load(f)
    call = workloads(data)[name]
    answer = outcome(call, data)
    gc.collect()
    gc.disable()
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        try:
            call()
        except kestrune.ValidationError:
            pass
        best = min(best, time.perf_counter() - start)
    gc.enable()
    print(json.dumps({"best": best, "outcome": answer}))


def run_child(build_dir: Path, name: str, data_path: Path, args: argparse.Namespace) -> dict:
    command = [sys.executable, str(Path(__file__).resolve()), "--child", name, "--data", str(data_path)]
    command += ["--runs", str(args.runs), "--build-dir", str(build_dir)]
    if args.cores:
        command += ["--cores", args.cores]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(build_dir)] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    out = subprocess.run(command, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"the child timing '{name}' with {build_dir.name} failed:\n{out.stderr[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------------
# Builds


def pip_install(source: Path, target: Path, build_tree: Path) -> None:
    """Installs the package built from `source` into `target`, with its CMake tree in `build_tree`."""
    import importlib.util

    command = [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--no-deps", "--upgrade"]
    if importlib.util.find_spec("scikit_build_core") is not None:
        command.append("--no-build-isolation")
    command += ["--target", str(target), "-C", f"build-dir={build_tree}", str(source)]
    print(f"ab: building {source} into {target.relative_to(ROOT)}", file=sys.stderr)
    subprocess.run(command, check=True)


def build_commit(commit: str) -> tuple[str, Path]:
    """The commit's full hash and its installed build, built unless a finished one is kept."""
    sha = subprocess.run(["git", "rev-parse", "--verify", commit + "^{commit}"], cwd=ROOT, check=True, capture_output=True, text=True).stdout.strip()
    target = AB / f"commit-{sha[:12]}"
    done = target / ".built"
    if done.exists():
        return sha, target
    shutil.rmtree(target, ignore_errors=True)
    with tempfile.TemporaryDirectory(prefix="kestrune-ab-") as tmp:
        source = Path(tmp) / "src"
        subprocess.run(["git", "worktree", "add", "--quiet", "--detach", str(source), sha], cwd=ROOT, check=True)
        try:
            # The CMake tree goes with the worktree: it names the source path, which is temporary,
            # and the install it made is what gets reused.
            pip_install(source, target, Path(tmp) / "tree")
        finally:
            subprocess.run(["git", "worktree", "remove", "--force", str(source)], cwd=ROOT, check=False)
    done.write_text(sha + "\n")
    return sha, target


def build_work_tree() -> Path:
    target = AB / "work"
    pip_install(ROOT, target, AB / "tree-work")
    return target


# ---------------------------------------------------------------------------------------------


def fmt(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} us"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.3f} s"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("commit", nargs="?", help="the commit to compare the work tree with")
    parser.add_argument("--quick", action="store_true", help="smaller data, fewer rounds and runs")
    parser.add_argument("--rounds", type=int, help="child processes per workload and build (default 5, quick 3)")
    parser.add_argument("--runs", type=int, help="timed calls per child (default 25, quick 10)")
    parser.add_argument("--cores", help="comma-separated cores to pin the timing children to")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--data", help=argparse.SUPPRESS)
    parser.add_argument("--build-dir", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.rounds = args.rounds or (3 if args.quick else 5)
    args.runs = args.runs or (10 if args.quick else 25)
    cores = [int(c) for c in args.cores.split(",")] if args.cores else None
    if args.child:
        child(args.child, args.data, args.runs, cores, args.build_dir)
        return 0
    if not args.commit:
        parser.error("name the commit to compare with")

    AB.mkdir(parents=True, exist_ok=True)
    sha, at_commit = build_commit(args.commit)
    work = build_work_tree()
    head = subprocess.run(["git", "rev-parse", "--short=12", "HEAD"], cwd=ROOT, check=True, capture_output=True, text=True).stdout.strip()
    dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT, capture_output=True, text=True).stdout.strip()

    data = make_data(args.quick)
    names = list(workloads(data))
    best: dict[tuple[str, str], float] = {}
    answers: dict[tuple[str, str], set[str]] = {}
    with tempfile.TemporaryDirectory(prefix="kestrune-ab-data-") as tmp:
        data_path = Path(tmp) / "data.pickle"
        with open(data_path, "wb") as f:
            pickle.dump(data, f, protocol=pickle.HIGHEST_PROTOCOL)
        started = time.perf_counter()
        for round_number in range(args.rounds):
            for name in names:
                for label, build_dir in (("commit", at_commit), ("work", work)):
                    result = run_child(build_dir, name, data_path, args)
                    key = (name, label)
                    best[key] = min(best.get(key, float("inf")), result["best"])
                    answers.setdefault(key, set()).add(result["outcome"])
            print(f"ab: round {round_number + 1} of {args.rounds} done ({time.perf_counter() - started:.0f} s)", file=sys.stderr)

    commit_header = f"at {sha[:9]}"
    work_header = f"work tree ({head[:9]}{', changed' if dirty else ''})"
    width = max(len(n) for n in names)
    header = f"{'workload':{width}} {commit_header:>14} {work_header:>28} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    differ = []
    for name in names:
        a, b = best[(name, "commit")], best[(name, "work")]
        note = ""
        if answers[(name, "commit")] != answers[(name, "work")] or len(answers[(name, "commit")]) != 1:
            note = "  answers differ"
            differ.append(f"{name}: at the commit {sorted(answers[(name, 'commit')])}, in the work tree {sorted(answers[(name, 'work')])}")
        print(f"{name:{width}} {fmt(a):>14} {fmt(b):>28} {b / a:7.2f}{note}")
    print(f"{args.rounds} rounds of {args.runs} calls per build and workload, best call shown; ratio = work tree / commit"
          + (f"; pinned to cores {args.cores}" if args.cores else ""))
    for line in differ:
        print(line, file=sys.stderr)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
