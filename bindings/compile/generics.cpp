// Typing forms with an origin: containers, tuples with unpacking, item qualifiers, unions,
// Literal and Callable.
//
// The origin decides, by identity. Arity and shape are checked before any argument compiles: a
// tuple form is read in two passes, the first only arranging the arguments into a fixed prefix
// and an optional repeating tail (unpacked tuples spliced in, `...` taking the item before it),
// the second compiling them. So a misplaced `...` is refused without running any argument's code.
#include "bindings/compile/spec.h"
#include "bindings/render/value_text.h"
#include "core/ir/interner.h"
#include "core/ir/normal_form.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

namespace compile {

namespace {

// Shown when list[...] gets other than one argument; it points a fixed-length list to the list
// literal form, since list[A, B] has no meaning here.
constexpr const char* LIST_GUIDANCE =
    "write the element type on its own, or a list of fixed length as the list literal [A, B]";
constexpr const char* SET_GUIDANCE =
    "write the element type on its own -- a set schema is homogeneous, so several element types "
    "are their union, "
    "set[A | B]";
constexpr const char* UNPACK_GUIDANCE = "write the one tuple type it unpacks";
constexpr const char* QUALIFIER_GUIDANCE = "write the one type it qualifies";

// Returns the only element of args, borrowed from the tuple; any other count goes into the refusal
// message with the spec's repr and the caller's guidance, e.g. set[int, str] reports 2.
PyObject* single_type_argument(PyObject* args, PyObject* spec, const char* guidance) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n != 1)
        not_implemented(safe_repr(spec) +
                        " takes exactly one type argument, and this one is written with " +
                        std::to_string(n) + ": " + guidance);
    return PyTuple_GET_ITEM(args, 0);
}

// Sequences built in this file for tuple forms carry flag 1, while the list form in
// compile_generic uses 0, so the same parts yield a tuple or a list schema.
SchemaNode fixed_tuple(std::vector<SchemaNode> items) {
    return ir::make_sequence(1, ir::sequence_parts(std::move(items)));
}

SchemaNode compile_tuple(BuildState& state, PyObject* args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    // The empty tuple can come through as no arguments or as one argument that is itself an empty
    // tuple; both compile to a fixed tuple of no items.
    if (n == 0) return fixed_tuple({});
    if (n == 1 && PyTuple_Check(PyTuple_GET_ITEM(args, 0)) &&
        PyTuple_GET_SIZE(PyTuple_GET_ITEM(args, 0)) == 0)
        return fixed_tuple({});

    const TypingNames& names = typing_names();
    const SpecNames& sn = spec_names();
    // The first pass only arranges the arguments: items holds the fixed prefix and tail the
    // repeating element, each by strong reference, and nothing is compiled yet.
    std::vector<py::Ref> items;
    py::Ref tail;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* arg = PyTuple_GET_ITEM(args, i);
        // Once a tail is set, any further argument is refused, so tuple[int, ..., str] fails here
        // at str.
        if (tail)
            not_implemented(
                "a tuple schema carries a fixed prefix and then a repeating tail, so nothing may "
                "follow the tail: "
                "write the repeating part last");
        py::Ref unpacked;
        // An argument carrying the unpacked marker is already the unpacked tuple; otherwise an
        // Unpack[...] form is unwrapped, and that lookup runs only when the typing or extension
        // names exist.
        if (attribute_truthy_quiet(arg, sn.unpacked.get())) {
            unpacked = py::Ref::borrow(arg);
        } else if (names.unpack || extension_names()) {
            py::Ref origin = get_origin(arg);
            if (is_typing_form(origin.get(), TypingForm::Unpack)) {
                py::Ref unpack_args = get_args(arg);
                unpacked =
                    py::Ref::borrow(single_type_argument(unpack_args.get(), arg, UNPACK_GUIDANCE));
            }
        }
        if (unpacked) {
            py::Ref origin = get_origin(unpacked.get());
            // The unpacked form must have tuple as its origin, so unpacking any other generic is
            // refused.
            if (origin.get() != reinterpret_cast<PyObject*>(&PyTuple_Type))
                not_implemented("only a tuple can be unpacked into a tuple schema; " +
                                safe_repr(unpacked.get()) + " binds no element types at runtime");
            py::Ref inner = get_args(unpacked.get());
            // An unpacked (T, ...) becomes the tail; any other unpacked tuple is spliced into the
            // prefix, so tuple[int, *tuple[str, bool]] gives the prefix int, str, bool.
            if (PyTuple_GET_SIZE(inner.get()) == 2 &&
                is_ellipsis(PyTuple_GET_ITEM(inner.get(), 1))) {
                tail = py::Ref::borrow(PyTuple_GET_ITEM(inner.get(), 0));
            } else {
                for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(inner.get()); ++k)
                    items.push_back(py::Ref::borrow(PyTuple_GET_ITEM(inner.get(), k)));
            }
            continue;
        }
        // `...` takes the item before it as the tail: tuple[int, ...] moves int out of items,
        // leaving the prefix empty.
        if (is_ellipsis(arg)) {
            if (items.empty())
                not_implemented(
                    "`...` repeats the element before it, so a tuple schema cannot begin with one");
            tail = std::move(items.back());
            items.pop_back();
            continue;
        }
        items.push_back(py::Ref::borrow(arg));
    }

    // The second pass compiles the prefix in written order, then the tail, so arguments run their
    // code only after the shape has been accepted.
    std::vector<SchemaNode> nodes;
    nodes.reserve(items.size());
    for (const py::Ref& item : items) nodes.push_back(compile_type_argument(state, item.get()));
    if (!tail) return fixed_tuple(std::move(nodes));
    SchemaNode tail_node = compile_type_argument(state, tail.get());
    // With a tail and no prefix the result is a homogeneous tuple, list_of under flag 1.
    if (nodes.empty()) return ir::make_sequence(1, ir::list_of(std::move(tail_node)));
    return ir::make_sequence(1,
                             ir::sequence_parts_with_tail(std::move(nodes), std::move(tail_node)));
}

// Each member compiles in order, and join_nodes merges them against the build's definitions.
SchemaNode compile_union(BuildState& state, PyObject* args) {
    std::vector<SchemaNode> members;
    members.reserve(static_cast<size_t>(PyTuple_GET_SIZE(args)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
        members.push_back(compile_type_argument(state, PyTuple_GET_ITEM(args, i)));
    return ir::join_nodes(std::move(members), state.definitions);
}

// Builds the refusal for a container written as a Literal argument; kind names the container and
// suggestion the spelling to use instead.
[[noreturn]] void refuse_literal_container(const char* kind, const char* suggestion) {
    not_implemented(std::string(kind) +
                    " is not a Literal argument: the typing spec allows None, an enum member, or "
                    "an int, bool, str "
                    "or bytes value, and this one would be read as a schema of its own rather than "
                    "as a constant. "
                    "Write " +
                    suggestion);
}

// Types, lists, dicts and sets are refused before compile_spec sees them, since compile_spec would
// read them as schemas; every other argument compiles as a spec, and the results are joined like a
// union.
SchemaNode compile_literal(BuildState& state, PyObject* args) {
    std::vector<SchemaNode> members;
    members.reserve(static_cast<size_t>(PyTuple_GET_SIZE(args)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* arg = PyTuple_GET_ITEM(args, i);
        if (PyType_Check(arg))
            not_implemented(safe_repr(arg) +
                            " is a type rather than a constant, and is not a Literal argument: the "
                            "typing spec allows "
                            "None, an enum member, or an int, bool, str or bytes value. Write the "
                            "type on its own to "
                            "admit its values, or a constant to admit one");
        if (PyList_Check(arg))
            refuse_literal_container(
                "a list", "list[T] for a list of values, or a tuple of them in the Literal");
        if (PyDict_Check(arg))
            refuse_literal_container("a dict", "dict[K, V], or a record written as a dict literal");
        if (PySet_Check(arg)) refuse_literal_container("a set", "set[T]");
        members.push_back(compile_spec(state, arg));
    }
    return ir::join_nodes(std::move(members), state.definitions);
}

}  // namespace

// Dispatch is by the identity of origin, first against the builtin containers, then the typing
// names, then the typing_extensions objects.
SchemaNode compile_generic(BuildState& state, PyObject* spec, PyObject* origin, PyObject* args) {
    if (origin == reinterpret_cast<PyObject*>(&PyList_Type)) {
        // Only a wrong count calls single_type_argument, and then only for its refusal with the
        // list guidance; the one argument is then read directly.
        if (PyTuple_GET_SIZE(args) != 1) single_type_argument(args, spec, LIST_GUIDANCE);
        return ir::make_sequence(
            0, ir::list_of(compile_type_argument(state, PyTuple_GET_ITEM(args, 0))));
    }
    if (origin == reinterpret_cast<PyObject*>(&PySet_Type) ||
        origin == reinterpret_cast<PyObject*>(&PyFrozenSet_Type)) {
        PyObject* element = single_type_argument(args, spec, SET_GUIDANCE);
        // set and frozenset share one node kind; FLAG_FROZENSET tells them apart.
        uint8_t flag = origin == reinterpret_cast<PyObject*>(&PySet_Type) ? 0 : ir::FLAG_FROZENSET;
        return ir::make_set(flag, compile_type_argument(state, element));
    }
    if (origin == reinterpret_cast<PyObject*>(&PyDict_Type)) {
        // A dict form needs exactly two arguments.
        if (PyTuple_GET_SIZE(args) != 2)
            not_implemented("dict[...] needs a key type and a value type");
        PyObject* key_spec = PyTuple_GET_ITEM(args, 0);
        SchemaNode key = compile_type_argument(state, key_spec);
        // The key schema is checked as a map key before the value compiles, so a bad key is
        // refused without running the value's code.
        check_map_key_schema(key, key_spec);
        SchemaNode value = compile_type_argument(state, PyTuple_GET_ITEM(args, 1));
        // The mapping keeps its own clause list: through the cache a (Any, Any) clause would
        // become the shared open list and lose the `Any` it was written with.
        std::vector<ir::RecordClause> clause;
        clause.push_back(ir::RecordClause{std::move(key), std::move(value)});
        return SchemaNode::record(ir::empty_field_list(), ir::make_clause_list(std::move(clause)));
    }
    if (origin == reinterpret_cast<PyObject*>(&PyTuple_Type)) return compile_tuple(state, args);

    const TypingNames& names = typing_names();
    // Required, NotRequired and ReadOnly only qualify a field, so each compiles to its single
    // argument; the names are tested first because they can be null.
    if ((names.required && origin == names.required.get()) ||
        (names.not_required && origin == names.not_required.get()) ||
        (names.read_only && origin == names.read_only.get()))
        return compile_type_argument(state, single_type_argument(args, spec, QUALIFIER_GUIDANCE));
    // Both the Union form and the union type of `X | Y` reach compile_union.
    if (origin == names.union_.get() || origin == names.union_type.get())
        return compile_union(state, args);
    if (origin == names.literal.get()) return compile_literal(state, args);
    // Callable ignores its arguments and compiles to an instance check against the interned
    // Callable object.
    if (origin == names.callable.get())
        return SchemaNode::instance(intern_constant(state.context, names.callable.get()));
    // The same forms spelled with `typing_extensions`'s own objects.
    if (is_extension_form(origin, TypingForm::Required) ||
        is_extension_form(origin, TypingForm::NotRequired) ||
        is_extension_form(origin, TypingForm::ReadOnly))
        return compile_type_argument(state, single_type_argument(args, spec, QUALIFIER_GUIDANCE));
    if (is_extension_form(origin, TypingForm::Literal)) return compile_literal(state, args);
    // Any origin not matched above is refused, with its repr in the message.
    not_implemented("unsupported typing form with origin " + safe_repr(origin) +
                    "; supported: list, set, dict, tuple, Union, Optional, Literal, Callable");
}

}  // namespace compile

}  // namespace kestrune
