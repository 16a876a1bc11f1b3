// The Python objects the spec compiler recognises specs by, fetched once per process, and the
// reading of a class's annotations.
//
// Every cache here is a once-initialised cell: built by the first compile that needs it, read
// without a lock afterwards, never released. A build that fails stores nothing, so the next
// compile tries again (an `ImportError` of `typing` today does not poison tomorrow). Entries
// that only some Pythons have (`Never`, `ReadOnly`, `TypeAliasType`, `frozendict`, ...) are
// left empty where the running interpreter lacks them; an empty entry never matches a spec.
// `typing_extensions` redefines some forms with objects of its own; those are read from the
// module only once a program has loaded it, into a record of their own.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <vector>

#include "bindings/py/ref.h"

namespace kestrune::compile {

struct TypingNames {
    py::Ref any;
    py::Ref never;            // optional
    py::Ref no_extra_items;   // optional
    py::Ref no_return;        // optional
    py::Ref type_alias_type;  // optional
    py::Ref union_;
    py::Ref optional;
    py::Ref union_type;  // types.UnionType
    py::Ref literal;
    py::Ref get_origin;
    py::Ref get_args;
    py::Ref forward_ref;  // optional
    // TypeVar, ParamSpec, TypeVarTuple, _SpecialForm: those the running typing has, in that order.
    std::vector<py::Ref> typevar_kinds;
    py::Ref required;      // optional
    py::Ref not_required;  // optional
    py::Ref read_only;     // optional
    py::Ref unpack;        // optional
    py::Ref get_type_hints;
    py::Ref object;
    py::Ref frozendict;  // optional
    py::Ref enum_;
    py::Ref callable;  // collections.abc.Callable
    py::Ref ellipsis;
};

struct AliasTypes {
    py::Ref instance_tuple;  // (typing._GenericAlias, types.GenericAlias, types.UnionType)
    py::Ref generic_alias;   // types.GenericAlias
    py::Ref getset_descriptor;
    py::Ref get_annotations;  // annotationlib.get_annotations, only on 3.14 and later
};

struct EnumTypes {
    py::Ref enum_meta;
    py::Ref flag;
    py::Ref enum_class;  // enum.Enum
};

// The exact alias classes whose `__origin__` and `__args__` are what typing.get_origin and
// typing.get_args answer (apart from a Callable origin), and which never carry `__metadata__`.
struct PlainAliasTypes {
    py::Ref
        generic_alias;   // types.GenericAlias (list[int]); its attribute lookups reach the origin
    py::Ref union_type;  // types.UnionType (int | str)
    py::Ref typing_generic_alias;  // typing._GenericAlias (List[int])
    py::Ref typing_union_alias;    // typing._UnionGenericAlias (Optional[int])
    py::Ref typing_literal_alias;  // typing._LiteralGenericAlias (Literal[1])
};

// Interned attribute and keyword names the compiler looks up on every spec.
struct SpecNames {
    py::Ref metadata, origin, args, supertype, required_keys, closed, extra_items, fields,
        is_protocol, is_runtime_protocol, unpacked, no_type_check, mro, dict, get, annotations,
        name, include_extras, value, typing_extensions, initializing;
};

// The typing forms that `typing_extensions` may define again with objects of its own (on older
// Pythons, or ahead of `typing`), so that a form is recognised whichever module it came from.
enum class TypingForm : uint8_t {
    Any,
    Never,
    NoReturn,
    NoExtraItems,
    TypeAliasType,
    Literal,
    Required,
    NotRequired,
    ReadOnly,
    Unpack,
};
constexpr size_t TYPING_FORM_COUNT = 10;

// `typing_extensions`'s own objects for the forms above. An entry is empty where the module
// lacks the name or re-exports `typing`'s object, so a present entry never repeats a
// `TypingNames` one. `typevar_kinds` holds its type-variable-like classes that `typing` lacks.
struct ExtensionNames {
    std::array<py::Ref, TYPING_FORM_COUNT> forms;
    std::vector<py::Ref> typevar_kinds;
};

// Each answers the cached record, or throws py::ErrorAlreadySet with the build's error set.
const TypingNames& typing_names();
const AliasTypes& alias_types();
const EnumTypes& enum_types();
const SpecNames& spec_names();
const PlainAliasTypes& plain_alias_types();
// The record of `typing_extensions` once that module is loaded (found in `sys.modules`), else
// null. The compiler never imports it: a program that uses its forms has imported it already.
const ExtensionNames* extension_names();
// Whether `obj` is the object of `form` in `typing`, or in `typing_extensions` when it is loaded.
bool is_typing_form(PyObject* obj, TypingForm form);
// Whether `obj` is `typing_extensions`'s own object of `form` (false while it is not loaded).
bool is_extension_form(PyObject* obj, TypingForm form);
PyObject* dataclass_is_dataclass();
PyObject* dataclass_fields();

// The classes among `names` that `module` has, in order; lookup errors skip the name.
std::vector<py::Ref> collect_typevar_kinds(std::initializer_list<const char*> names,
                                           PyObject* module);

// A new dict from annotation name to annotation for `cls`: merged along the MRO from the
// classes' own annotation dicts while every annotation is a plain evaluated object, else read
// through typing.get_type_hints(cls, include_extras=True).
py::Ref class_annotations(PyObject* cls);
// Whether an annotation still holds an unresolved name (a forward reference, a string argument).
bool annotation_needs_resolution(PyObject* annotation, int depth);

// `getattr(obj, name)` without raising for absence: true and `out` set when present, false when
// absent; throws py::ErrorAlreadySet when the lookup raised anything else.
bool lookup_optional(PyObject* obj, PyObject* name, py::Ref& out);
// `hasattr`, with errors other than absence thrown.
bool has_attribute(PyObject* obj, PyObject* name);
// `getattr` that counts any exception, and a failing truth test, as false.
bool attribute_truthy_quiet(PyObject* obj, PyObject* name);

}  // namespace kestrune::compile
