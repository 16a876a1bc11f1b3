# Type stub of the compiled module: what type checkers and editors see of kestrune.
from collections.abc import Callable
from typing import Any, Final, Literal, NoReturn, TypedDict, TypeVar, final

from typing_extensions import deprecated

__all__ = [
    "__version__",
    "_debug_build",
    "ValidationError",
    "Validator",
    "union",
    "intersection",
    "complement",
    "recursive",
    "anything",
    "nothing",
    "MAX_SCHEMA_DEPTH",
    "MAX_DEFINITIONS",
    "MAX_SCHEMA_NODES",
]

_T = TypeVar("_T")

# A schema is any Python object: a class, a typing form, a list or dict literal, an Annotated
# form, another validator, or a value that stands for itself as a literal.
_Schema = object

# The keys of a path: record keys and attribute names as str, dict keys that are ints and
# positions in lists and tuples as int.
_Path = tuple[str | int, ...]

class _ErrorDetails(TypedDict):
    code: str
    path: _Path
    message: str
    expected: str
    value: str

__version__: Final[str]
_debug_build: Final[bool]

MAX_SCHEMA_DEPTH: Final = 128
MAX_DEFINITIONS: Final = 128
MAX_SCHEMA_NODES: Final = 100000

class ValidationError(Exception):
    """Raised when a value is not a member of a schema's set."""

    # One dict per violation, in the order found.
    errors: tuple[_ErrorDetails, ...]
    # The first violation's code, path, value text, expected text and one-line message.
    code: str
    path: _Path
    value: str
    expected: str
    message: str

@final
class Validator:
    def __new__(cls, schema: _Schema, /) -> Validator: ...
    def validate(self, obj: object, /, *, fail_fast: bool = False) -> None: ...
    def is_valid(self, obj: object, /) -> bool: ...
    def ensure(self, obj: _T, /) -> _T: ...
    def validate_json(self, data: str | bytes, /, *, fail_fast: bool = False) -> None: ...
    def load(self, data: str | bytes, /, *, fail_fast: bool = False) -> Any: ...
    def is_valid_json(self, data: object, /) -> bool: ...
    def is_empty(self) -> bool: ...
    def is_subtype_of(self, other: _Schema, /) -> bool: ...
    def relation_to(self, other: _Schema, /) -> Literal["subset", "not_subset", "undecided"]: ...
    def is_equivalent(self, other: _Schema, /) -> bool: ...
    def open(self) -> Validator: ...
    def close(self) -> Validator: ...
    @deprecated("Validator.simplify is deprecated and is removed in the next minor version")
    def simplify(self) -> Validator: ...
    def __or__(self, other: _Schema, /) -> Validator: ...
    def __ror__(self, other: _Schema, /) -> Validator: ...
    def __contains__(self, obj: object, /) -> bool: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __copy__(self) -> Validator: ...
    def __deepcopy__(self, _memo: object) -> Validator: ...
    def __reduce__(self) -> NoReturn: ...

def union(*schemas: _Schema) -> Validator: ...
def intersection(*schemas: _Schema) -> Validator: ...
def complement(schema: _Schema, /) -> Validator: ...
def recursive(builder: Callable[[Validator], _Schema], /) -> Validator: ...

anything: Final[Validator]
nothing: Final[Validator]
