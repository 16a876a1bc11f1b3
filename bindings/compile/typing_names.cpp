// Process-wide caches of typing objects, and the reading of class annotations.
//
// The compiler recognises typing constructs by identity (`spec is typing.Any`) and by instance
// tests against classes of `typing`, `types` and `collections.abc`. Fetching them costs imports
// and attribute lookups, so they are fetched once and kept for the life of the process. A cell
// whose build fails keeps nothing and is built again at its next use.
//
// `class_annotations` is the hot part of compiling dataclasses, named tuples and TypedDicts.
// `typing.get_type_hints` evaluates strings and walks module globals, which is slow; but for a
// class whose annotations are already objects it answers what a walk of the MRO's annotation
// dicts answers. So the walk goes first and gives up (to `get_type_hints`) as soon as an
// annotation still names something unresolved: a string, a `ForwardRef`, a string argument of
// a generic alias, or anything the walk cannot vouch for.
#include "bindings/compile/typing_names.h"

#include "bindings/py/once.h"
#include "core/util/stack.h"

namespace kestrune::compile {

namespace {

// Wraps the new reference and, going by how callers here use it, turns a failed import into a
// thrown py::ErrorAlreadySet with the ImportError left set, so the cell being built stores
// nothing.
py::Ref import_module(const char* name) { return py::Ref::check(PyImport_ImportModule(name)); }

py::Ref required_attr(PyObject* module, const char* name) {
    return py::Ref::check(PyObject_GetAttrString(module, name));
}

// An optional entry: any lookup error is discarded and the entry stays empty.
py::Ref optional_attr(PyObject* module, const char* name) {
    // A new reference or null; only the null case leaves an error to clear.
    PyObject* v = PyObject_GetAttrString(module, name);
    if (!v) PyErr_Clear();
    return py::Ref::steal(v);
}

// Entries read with required_attr throw on absence and abort the whole record, so the cell stays
// empty and the next call retries; optional_attr entries just stay empty on interpreters without
// the name.
void fill_typing_names(TypingNames& t) {
    py::Ref typing = import_module("typing");
    py::Ref builtins = import_module("builtins");
    t.any = required_attr(typing.get(), "Any");
    t.never = optional_attr(typing.get(), "Never");
    t.no_extra_items = optional_attr(typing.get(), "NoExtraItems");
    t.no_return = optional_attr(typing.get(), "NoReturn");
    t.type_alias_type = optional_attr(typing.get(), "TypeAliasType");
    t.union_ = required_attr(typing.get(), "Union");
    t.optional = required_attr(typing.get(), "Optional");
    py::Ref types = import_module("types");
    t.union_type = required_attr(types.get(), "UnionType");
    t.literal = required_attr(typing.get(), "Literal");
    t.get_origin = required_attr(typing.get(), "get_origin");
    t.get_args = required_attr(typing.get(), "get_args");
    t.forward_ref = optional_attr(typing.get(), "ForwardRef");
    // Keeps only the names this typing defines, in the listed order, so the vector can hold fewer
    // than four classes.
    t.typevar_kinds = collect_typevar_kinds(
        {"TypeVar", "ParamSpec", "TypeVarTuple", "_SpecialForm"}, typing.get());
    t.required = optional_attr(typing.get(), "Required");
    t.not_required = optional_attr(typing.get(), "NotRequired");
    t.read_only = optional_attr(typing.get(), "ReadOnly");
    t.unpack = optional_attr(typing.get(), "Unpack");
    t.get_type_hints = required_attr(typing.get(), "get_type_hints");
    t.object = required_attr(builtins.get(), "object");
    t.frozendict = optional_attr(builtins.get(), "frozendict");
    py::Ref enum_module = import_module("enum");
    t.enum_ = required_attr(enum_module.get(), "Enum");
    py::Ref abc = import_module("collections.abc");
    t.callable = required_attr(abc.get(), "Callable");
    t.ellipsis = required_attr(builtins.get(), "Ellipsis");
}

void fill_alias_types(AliasTypes& a) {
    py::Ref types = import_module("types");
    py::Ref generic_alias = required_attr(types.get(), "GenericAlias");
    py::Ref typing = import_module("typing");
    py::Ref typing_generic_alias = required_attr(typing.get(), "_GenericAlias");
    py::Ref union_type = required_attr(types.get(), "UnionType");
    // One tuple lets needs_resolution_below test all three alias classes with a single
    // PyObject_IsInstance call.
    a.instance_tuple = py::Ref::check(
        PyTuple_Pack(3, typing_generic_alias.get(), generic_alias.get(), union_type.get()));
    a.generic_alias = generic_alias;
    // The interpreter we run on, not the one we were built against.
    py::Ref sys = import_module("sys");
    py::Ref version = required_attr(sys.get(), "version_info");
    py::Ref major_obj = py::Ref::check(PySequence_GetItem(version.get(), 0));
    py::Ref minor_obj = py::Ref::check(PySequence_GetItem(version.get(), 1));
    // PyLong_AsLong answers -1 both as a value and as an error signal, so -1 counts as failure
    // only when an exception is also set.
    long major = PyLong_AsLong(major_obj.get());
    if (major == -1 && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    long minor = PyLong_AsLong(minor_obj.get());
    if (minor == -1 && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    // Only 3.14 and later get annotationlib; on older interpreters get_annotations stays empty,
    // and own_annotations then reads the class __dict__ instead.
    if (major > 3 || (major == 3 && minor >= 14)) {
        py::Ref annotationlib = import_module("annotationlib");
        a.get_annotations = required_attr(annotationlib.get(), "get_annotations");
    }
    a.getset_descriptor = required_attr(types.get(), "GetSetDescriptorType");
}

// Interned names let attribute lookups compare by pointer; a failed interning throws like any
// other build failure.
py::Ref intern(const char* text) { return py::Ref::check(PyUnicode_InternFromString(text)); }

// The attribute name of each form, in `TypingForm` order, and its entry in `TypingNames`.
constexpr const char* FORM_NAMES[TYPING_FORM_COUNT] = {
    "Any",     "Never",    "NoReturn",    "NoExtraItems", "TypeAliasType",
    "Literal", "Required", "NotRequired", "ReadOnly",     "Unpack",
};
// Must stay index-aligned with FORM_NAMES and with the TypingForm enumerators: slot i of each
// names the same form, e.g. slot 3 is "NoExtraItems" and &TypingNames::no_extra_items.
constexpr py::Ref TypingNames::* FORM_ENTRIES[TYPING_FORM_COUNT] = {
    &TypingNames::any,
    &TypingNames::never,
    &TypingNames::no_return,
    &TypingNames::no_extra_items,
    &TypingNames::type_alias_type,
    &TypingNames::literal,
    &TypingNames::required,
    &TypingNames::not_required,
    &TypingNames::read_only,
    &TypingNames::unpack,
};

const py::Ref& typing_entry(const TypingNames& t, TypingForm form) {
    // Indexes the member-pointer table by the enum's underlying value, so TypingForm::Literal (5)
    // reads t.literal.
    return t.*FORM_ENTRIES[static_cast<size_t>(form)];
}

// Builds the typing record first, since each form is compared against typing's object for it.
void fill_extension_names(ExtensionNames& e, PyObject* module) {
    const TypingNames& t = typing_names();
    for (size_t i = 0; i < TYPING_FORM_COUNT; ++i) {
        py::Ref own = optional_attr(module, FORM_NAMES[i]);
        const py::Ref& typing_one = typing_entry(t, static_cast<TypingForm>(i));
        // Keeps an entry only when it is a distinct object, so a name that typing_extensions
        // merely re-exports from typing leaves the slot empty and is not matched twice.
        if (own && own.get() != typing_one.get()) e.forms[i] = std::move(own);
    }
    for (py::Ref& kind :
         collect_typevar_kinds({"TypeVar", "ParamSpec", "TypeVarTuple", "_SpecialForm"}, module)) {
        // Only classes can stand in an instance test; typing's own are tested already.
        if (!PyType_Check(kind.get())) continue;
        bool known = false;
        // A linear scan over at most four typing classes; identity, not equality, decides whether
        // a class is already covered.
        for (const py::Ref& typing_kind : t.typevar_kinds) known |= typing_kind.get() == kind.get();
        if (!known) e.typevar_kinds.push_back(std::move(kind));
    }
}

}  // namespace

// Shared by typing's record and the typing_extensions record, so both read the four kind names the
// same way.
std::vector<py::Ref> collect_typevar_kinds(std::initializer_list<const char*> names,
                                           PyObject* module) {
    std::vector<py::Ref> out;
    for (const char* name : names) {
        py::Ref cls = optional_attr(module, name);
        if (cls) out.push_back(std::move(cls));
    }
    return out;
}

const TypingNames& typing_names() {
    // The cell is heap-allocated and never deleted, so no destructor runs at process exit and no
    // cached reference is released during interpreter teardown.
    static py::OnceValue<TypingNames>& cell = *new py::OnceValue<TypingNames>();
    // The fast path: once built, the record is read through peek without entering get_or_throw.
    if (TypingNames* ready = cell.peek()) return *ready;
    return cell.get_or_throw(fill_typing_names);
}

const AliasTypes& alias_types() {
    static py::OnceValue<AliasTypes>& cell = *new py::OnceValue<AliasTypes>();
    if (AliasTypes* ready = cell.peek()) return *ready;
    return cell.get_or_throw(fill_alias_types);
}

const EnumTypes& enum_types() {
    static py::OnceValue<EnumTypes>& cell = *new py::OnceValue<EnumTypes>();
    if (EnumTypes* ready = cell.peek()) return *ready;
    return cell.get_or_throw([](EnumTypes& e) {
        py::Ref enum_module = import_module("enum");
        e.enum_meta = required_attr(enum_module.get(), "EnumMeta");
        e.flag = required_attr(enum_module.get(), "Flag");
        e.enum_class = required_attr(enum_module.get(), "Enum");
    });
}

const SpecNames& spec_names() {
    static py::OnceValue<SpecNames>& cell = *new py::OnceValue<SpecNames>();
    if (SpecNames* ready = cell.peek()) return *ready;
    return cell.get_or_throw([](SpecNames& n) {
        n.metadata = intern("__metadata__");
        n.origin = intern("__origin__");
        n.args = intern("__args__");
        n.supertype = intern("__supertype__");
        n.required_keys = intern("__required_keys__");
        n.closed = intern("__closed__");
        n.extra_items = intern("__extra_items__");
        n.fields = intern("_fields");
        n.is_protocol = intern("_is_protocol");
        n.is_runtime_protocol = intern("_is_runtime_protocol");
        n.unpacked = intern("__unpacked__");
        n.no_type_check = intern("__no_type_check__");
        n.mro = intern("__mro__");
        n.dict = intern("__dict__");
        n.get = intern("get");
        n.annotations = intern("__annotations__");
        n.name = intern("name");
        n.include_extras = intern("include_extras");
        n.value = intern("__value__");
        n.typing_extensions = intern("typing_extensions");
        n.initializing = intern("_initializing");
    });
}

const ExtensionNames* extension_names() {
    static py::OnceValue<ExtensionNames>& cell = *new py::OnceValue<ExtensionNames>();
    if (ExtensionNames* ready = cell.peek()) return ready;
    // PyImport_GetModule only looks in sys.modules and never imports; null with no error set means
    // the module is simply not loaded.
    py::Ref module = py::Ref::steal(PyImport_GetModule(spec_names().typing_extensions.get()));
    if (!module) {
        if (PyErr_Occurred()) throw py::ErrorAlreadySet{};
        return nullptr;
    }
    // A name blocked with `sys.modules[name] = None`, or a module another thread is still
    // importing (its names not all bound yet), is not read: the record is built once and kept.
    if (!PyModule_Check(module.get())) return nullptr;
    py::Ref spec = py::Ref::steal(PyObject_GetAttrString(module.get(), "__spec__"));
    if (!spec) PyErr_Clear();
    // A truthy __spec__._initializing marks a module still mid-import; reading it now would freeze
    // a partial record, since the cell is never rebuilt once filled.
    if (spec && attribute_truthy_quiet(spec.get(), spec_names().initializing.get())) return nullptr;
    // The lambda captures module by reference; that is valid because get_or_throw runs it before
    // this call returns.
    return &cell.get_or_throw([&](ExtensionNames& e) { fill_extension_names(e, module.get()); });
}

bool is_extension_form(PyObject* obj, TypingForm form) {
    const ExtensionNames* e = extension_names();
    if (!e) return false;
    // An empty slot means typing_extensions has no own object for the form, so only typing's
    // object can match.
    const py::Ref& own = e->forms[static_cast<size_t>(form)];
    return own && obj == own.get();
}

// Checks typing's object first, so typing_extensions is looked up only when that test fails.
bool is_typing_form(PyObject* obj, TypingForm form) {
    const py::Ref& own = typing_entry(typing_names(), form);
    if (own && obj == own.get()) return true;
    return is_extension_form(obj, form);
}

// Each lookup here uses optional_attr, so this build's only failures are the two imports.
const PlainAliasTypes& plain_alias_types() {
    static py::OnceValue<PlainAliasTypes>& cell = *new py::OnceValue<PlainAliasTypes>();
    if (PlainAliasTypes* ready = cell.peek()) return *ready;
    return cell.get_or_throw([](PlainAliasTypes& p) {
        py::Ref types = import_module("types");
        py::Ref typing = import_module("typing");
        // All optional: a Python without one of these private classes takes the general road.
        p.generic_alias = optional_attr(types.get(), "GenericAlias");
        p.union_type = optional_attr(types.get(), "UnionType");
        p.typing_generic_alias = optional_attr(typing.get(), "_GenericAlias");
        p.typing_union_alias = optional_attr(typing.get(), "_UnionGenericAlias");
        p.typing_literal_alias = optional_attr(typing.get(), "_LiteralGenericAlias");
    });
}

// is_dataclass is fetched once on first use and held in its own cell like the records above.
PyObject* dataclass_is_dataclass() {
    static py::OnceValue<py::Ref>& cell = *new py::OnceValue<py::Ref>();
    return cell
        .get_or_throw([](py::Ref& out) {
            out = required_attr(import_module("dataclasses").get(), "is_dataclass");
        })
        .get();
}

PyObject* dataclass_fields() {
    static py::OnceValue<py::Ref>& cell = *new py::OnceValue<py::Ref>();
    return cell
        .get_or_throw(
            [](py::Ref& out) { out = required_attr(import_module("dataclasses").get(), "fields"); })
        .get();
}

// Both calls answer 1 when the attribute is present, 0 when absent with no error, and -1 on any
// other error, which check_status throws.
bool lookup_optional(PyObject* obj, PyObject* name, py::Ref& out) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int status = PyObject_GetOptionalAttr(obj, name, &value);
#else
    int status = _PyObject_LookupAttr(obj, name, &value);
#endif
    py::check_status(status);
    out = py::Ref::steal(value);
    return status == 1;
}

bool has_attribute(PyObject* obj, PyObject* name) {
    py::Ref ignored;
    return lookup_optional(obj, name, ignored);
}

// Clears every error, including a raising __bool__, so a faulty attribute reads as false instead
// of aborting the compile.
bool attribute_truthy_quiet(PyObject* obj, PyObject* name) {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (!value) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(value);
    Py_DECREF(value);
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 1;
}

// ---------------------------------------------------------------------------------------------
// Class annotations

namespace {

// At most 65 levels, each with a few calls into Python: the stack floor still comes first on
// a small thread.
bool needs_resolution_below(PyObject* annotation, int depth, const StackFloor& floor) {
    // Depth starts at 0, so levels 0 to 64 are walked; anything deeper is handed to get_type_hints
    // rather than recursing further.
    if (depth > 64) return true;
    floor.check();
    // An exact type instance such as int holds no names; classes with a custom metaclass fail this
    // exact test and go through the checks below.
    if (Py_IS_TYPE(annotation, &PyType_Type)) return false;
    const TypingNames& names = typing_names();
    if (names.forward_ref &&
        py::check_status(PyObject_IsInstance(annotation, names.forward_ref.get())))
        return true;
    const AliasTypes& aliases = alias_types();
    // Anything that is not one of the three alias classes, such as a TypeVar or None, is taken as
    // already resolved.
    if (!py::check_status(PyObject_IsInstance(annotation, aliases.instance_tuple.get())))
        return false;
    const SpecNames& sn = spec_names();
    py::Ref args = py::Ref::check(PyObject_GetAttr(annotation, sn.args.get()));
    // Every alias reaching here is indexed with PyTuple_GET_ITEM below, which is unchecked, so a
    // non-tuple __args__ is refused first.
    if (!PyTuple_Check(args.get())) {
        PyErr_SetString(PyExc_TypeError, "the __args__ of a generic alias must be a tuple");
        throw py::ErrorAlreadySet{};
    }
    // A types.GenericAlias keeps string arguments as plain str: list["Node"] has args ("Node",),
    // so the loop below answers true.
    if (py::check_status(PyObject_IsInstance(annotation, aliases.generic_alias.get()))) {
        // Starred aliases and Callable origins are also sent to get_type_hints instead of being
        // judged here.
        if (attribute_truthy_quiet(annotation, sn.unpacked.get())) return true;
        py::Ref origin = py::Ref::check(PyObject_GetAttr(annotation, sn.origin.get()));
        if (origin.get() == names.callable.get()) return true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i)
            if (PyUnicode_Check(PyTuple_GET_ITEM(args.get(), i))) return true;
    }
    // Recurses into each argument: dict[str, list[int]] tests str (a type, false), then list[int]
    // at depth 1, whose int is false, so the whole answer is false.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
        // Hold the element: a nested test runs Python code.
        py::Ref element = py::Ref::borrow(PyTuple_GET_ITEM(args.get(), i));
        if (needs_resolution_below(element.get(), depth + 1, floor)) return true;
    }
    return false;
}

}  // namespace

bool annotation_needs_resolution(PyObject* annotation, int depth) {
    // Each top-level call takes a fresh stack floor that the recursive calls share.
    return needs_resolution_below(annotation, depth, StackFloor());
}

namespace {

py::Ref annotations_through_type_hints(PyObject* cls) {
    const TypingNames& names = typing_names();
    py::Ref kwargs = py::Ref::check(PyDict_New());
    // include_extras=True keeps Annotated metadata, which get_type_hints otherwise strips.
    py::check_status(PyDict_SetItem(kwargs.get(), spec_names().include_extras.get(), Py_True));
    py::Ref args = py::Ref::check(PyTuple_Pack(1, cls));
    return py::Ref::check(PyObject_Call(names.get_type_hints.get(), args.get(), kwargs.get()));
}

// The annotations a class itself declares, or null when the class is to be skipped.
py::Ref own_annotations(PyObject* cls, const AliasTypes& aliases, const SpecNames& sn) {
    // On 3.14 and later annotationlib answers a class's own annotations, including lazily
    // evaluated ones.
    if (aliases.get_annotations)
        return py::Ref::check(PyObject_CallOneArg(aliases.get_annotations.get(), cls));
    // Reads cls.__dict__.get("__annotations__", {}) so that an attribute lookup cannot return a
    // base class's annotations in place of this class's own.
    py::Ref dict = py::Ref::check(PyObject_GetAttr(cls, sn.dict.get()));
    py::Ref empty = py::Ref::check(PyDict_New());
    PyObject* call_args[] = {dict.get(), sn.annotations.get(), empty.get()};
    py::Ref ann = py::Ref::check(PyObject_VectorcallMethod(sn.get.get(), call_args, 3, nullptr));
    // A getset descriptor stored under that name is not an annotation dict; the class is skipped
    // by returning an empty reference.
    if (py::check_status(PyObject_IsInstance(ann.get(), aliases.getset_descriptor.get())))
        return py::Ref();
    return ann;
}

}  // namespace

py::Ref class_annotations(PyObject* cls) {
    const AliasTypes& aliases = alias_types();
    const SpecNames& sn = spec_names();
    py::Ref no_type_check;
    // A truthy __no_type_check__ skips the walk and hands the class straight to get_type_hints.
    if (lookup_optional(cls, sn.no_type_check.get(), no_type_check) &&
        py::check_status(PyObject_IsTrue(no_type_check.get())))
        return annotations_through_type_hints(cls);
    py::Ref merged = py::Ref::check(PyDict_New());
    py::Ref mro = py::Ref::check(PyObject_GetAttr(cls, sn.mro.get()));
    if (!PyTuple_Check(mro.get())) {
        PyErr_SetString(PyExc_TypeError, "a class's __mro__ must be a tuple");
        throw py::ErrorAlreadySet{};
    }
    // Walks the MRO from its last entry to cls, so a subclass overwrites its bases: Base with
    // x:int then Child with x:str merges to x:str.
    for (Py_ssize_t i = PyTuple_GET_SIZE(mro.get()); i-- > 0;) {
        py::Ref base = py::Ref::borrow(PyTuple_GET_ITEM(mro.get(), i));
        py::Ref ann = own_annotations(base.get(), aliases, sn);
        if (!ann) continue;
        // A non-dict answer cannot be merged here, so the whole class is answered by
        // get_type_hints.
        if (!PyDict_Check(ann.get())) return annotations_through_type_hints(cls);
        bool has_none = false;
        // The values are tested by code that can run Python; walk a snapshot of the pairs.
        py::Ref items = py::Ref::check(PyDict_Items(ann.get()));
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
            PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), k), 1);
            // A plain string annotation such as x: "int" is caught here before the deeper alias
            // test runs.
            if (PyUnicode_Check(value)) return annotations_through_type_hints(cls);
            if (annotation_needs_resolution(value, 0)) return annotations_through_type_hints(cls);
            if (value == Py_None) has_none = true;
        }
        // The first non-empty level is copied whole; later levels update in place, so a name keeps
        // the position of its first appearance.
        if (PyDict_GET_SIZE(merged.get()) == 0)
            merged = py::Ref::check(PyDict_Copy(ann.get()));
        else
            py::check_status(PyDict_Update(merged.get(), ann.get()));
        // Runs after the update so it overwrites the None just copied: {"x": None} merges to x
        // mapped to type(None), matching what get_type_hints answers.
        if (has_none) {
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
                PyObject* pair = PyList_GET_ITEM(items.get(), k);
                if (PyTuple_GET_ITEM(pair, 1) == Py_None)
                    py::check_status(PyDict_SetItem(merged.get(), PyTuple_GET_ITEM(pair, 0),
                                                    reinterpret_cast<PyObject*>(Py_TYPE(Py_None))));
            }
        }
    }
    // A new dict the caller owns; no annotation dict of the classes is handed out.
    return merged;
}

}  // namespace kestrune::compile
