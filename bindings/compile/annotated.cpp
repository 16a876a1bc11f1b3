// `Annotated[base, m1, m2, ...]`: the constraints carried by metadata items, and the refusal of
// constraints no value of the base could satisfy.
//
// An item is read by duck typing, never by importing a marker package: whatever carries `ge`,
// `gt`, `le`, `lt`, `min_length`, `max_length`, `multiple_of`, `func`, a `pattern` (with
// `flags`), or is callable, constrains. The `annotated_types` markers are recognised by their
// module name only where that matters: a marker of that package carrying none of the attributes
// (a time zone, a unit) is a constraint this system does not check, and admitting everything
// in its place would be wrong, so it is refused; every other unrelated object (a doc string, a
// class) is a note and ignored. Grouped markers expand to their members, to a bounded depth.
//
// Each collected constraint is then asked of the base with literals widened to their types, so
// `Annotated[Literal["a", "b"], MinLen(1)]` is a length on strings, while `Annotated[int,
// MinLen(1)]` admits nothing and is refused rather than compiled into the empty set.
//
// Patterns are handed to the engine as written, flags folded into a leading inline group
// ("(?im)..."); the engine anchors the whole-text match itself. Refused here: bytes patterns,
// flags that would change what the pattern means (ASCII, LOCALE) or ask for output (DEBUG),
// class-set operators whose reading depends on the reader, and whatever the engine rejects.
#include "bindings/compile/annotated.h"

#include <cmath>

#include "bindings/compile/constraints.h"
#include "bindings/compile/spec.h"
#include "bindings/compile/typing_names.h"
#include "bindings/py/once.h"
#include "bindings/render/quote.h"
#include "bindings/render/render.h"
#include "bindings/render/value_text.h"
#include "core/ir/normal_form.h"

namespace kestrune::compile {

using ir::Constraint;
using ir::ConstraintKind;
using ir::NodeKind;
using ir::SchemaNode;

namespace {

inline constexpr uint64_t MAX_GROUP_DEPTH = 7;

struct MarkerNames {
    py::Ref grouped;  // __is_annotated_types_grouped_metadata__
    py::Ref module;
    py::Ref name;
    py::Ref number;  // numbers.Number
};

const MarkerNames& marker_names() {
    static py::OnceValue<MarkerNames>& cell = *new py::OnceValue<MarkerNames>();
    if (MarkerNames* ready = cell.peek()) return *ready;
    MarkerNames* built = cell.get([](MarkerNames& n) {
        n.grouped =
            py::Ref::steal(PyUnicode_InternFromString("__is_annotated_types_grouped_metadata__"));
        n.module = py::Ref::steal(PyUnicode_InternFromString("__module__"));
        n.name = py::Ref::steal(PyUnicode_InternFromString("__name__"));
        if (!n.grouped || !n.module || !n.name) return false;
        py::Ref numbers = py::Ref::steal(PyImport_ImportModule("numbers"));
        if (!numbers) return false;
        n.number = py::Ref::steal(PyObject_GetAttrString(numbers.get(), "Number"));
        return static_cast<bool>(n.number);
    });
    if (!built) throw py::ErrorAlreadySet{};
    return *built;
}

// A Python error raised by an optional conversion: dropped when it is an ordinary exception;
// one that is not (KeyboardInterrupt, SystemExit) is not a conversion's to swallow.
void discard_conversion_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::ErrorAlreadySet{};
    PyErr_Clear();
}

// The value as a C double when it has a float conversion (`__float__` or `__index__`);
// text is not parsed, so the str bound "nan" stays a str bound.
bool float_of(PyObject* value, double& out) {
    out = PyFloat_AsDouble(value);
    if (out == -1.0 && PyErr_Occurred()) {
        discard_conversion_error();
        return false;
    }
    return true;
}

bool is_nan_number(PyObject* value) {
    double d;
    return float_of(value, d) && std::isnan(d);
}

bool attr_text_equals(PyObject* obj, PyObject* name, std::string_view text) {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (!value) {
        PyErr_Clear();
        return false;
    }
    bool equal = false;
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
        if (utf8)
            equal = std::string_view(utf8, static_cast<size_t>(size)) == text;
        else
            PyErr_Clear();
    }
    Py_DECREF(value);
    return equal;
}

bool is_grouped_metadata(PyObject* item) {
    return attribute_truthy_quiet(item, marker_names().grouped.get());
}

bool is_unchecked_marker(PyObject* cls) {
    const MarkerNames& names = marker_names();
    return attr_text_equals(cls, names.module.get(), "annotated_types") &&
           !attr_text_equals(cls, names.name.get(), "DocInfo");
}

bool is_number(PyObject* value) {
    return py::check_status(PyObject_IsInstance(value, marker_names().number.get())) == 1;
}

// The order class of a bound: numbers, then the ordered builtin types (subclasses included).
uint8_t bound_order_class(PyObject* bound) {
    int number = PyObject_IsInstance(bound, marker_names().number.get());
    if (number < 0) PyErr_Clear();
    if (number == 1) return ir::ORDER_NUMBERS;
    if (PyUnicode_Check(bound)) return ir::ORDER_STR;
    if (PyBytes_Check(bound)) return ir::ORDER_BYTES;
    if (PyList_Check(bound)) return ir::ORDER_LIST;
    if (PyTuple_Check(bound)) return ir::ORDER_TUPLE;
    if (PyAnySet_Check(bound)) return ir::ORDER_SET;
    return ir::ORDER_NONE;
}

// The base as the applicability tests see it: a literal of a builtin scalar type stands for
// its type, directly or as a union member.
SchemaNode widen_literal(const SchemaNode& node, const ConstantPool& pool) {
    if (node.kind != NodeKind::Literal || node.word >= pool.size()) return node;
    switch (scalar_kind_of(pool[node.word])) {
        case 1:
            return SchemaNode::leaf(NodeKind::Bool);
        case 2:
            return SchemaNode::leaf(NodeKind::Int);
        case 3:
            return SchemaNode::leaf(NodeKind::Float);
        case 4:
            return SchemaNode::leaf(NodeKind::Str);
        case 5:
            return SchemaNode::leaf(NodeKind::Bytes);
        default:
            return node;
    }
}

SchemaNode widen_literals(const SchemaNode& node, const ConstantPool& pool) {
    if (node.kind != NodeKind::Union) return widen_literal(node, pool);
    std::vector<SchemaNode> members;
    members.reserve(node.member_nodes().size());
    for (const SchemaNode& m : node.member_nodes()) members.push_back(widen_literal(m, pool));
    return SchemaNode::members(NodeKind::Union, ir::make_node_list(members));
}

void refuse_inapplicable(const SchemaNode& widened, const char* asked) {
    not_implemented(std::string(kind_display_name(widened)) + " values have no " + asked +
                    ", so this constraint admits none of them; constrain a base the constraint can "
                    "be asked of");
}

void check_applicable(const Constraint& c, const SchemaNode& widened, const ConstantPool& pool) {
    switch (c.variant) {
        case ConstraintKind::Ge:
        case ConstraintKind::Gt:
        case ConstraintKind::Le:
        case ConstraintKind::Lt:
            if (ir::base_lacks_order(widened, bound_order_class(pool[c.word])) == 1)
                refuse_inapplicable(widened, "order against that bound");
            return;
        case ConstraintKind::MinLength:
        case ConstraintKind::MaxLength:
            if (ir::base_lacks_length(widened) == 1) refuse_inapplicable(widened, "length");
            return;
        case ConstraintKind::MultipleOf:
            if (ir::base_lacks_number(widened) == 1)
                refuse_inapplicable(widened, "number for a divisor");
            return;
        case ConstraintKind::Pattern:
            if (ir::base_lacks_text(widened) == 1)
                refuse_inapplicable(widened, "text for a pattern to match");
            return;
        case ConstraintKind::Predicate:
            return;
    }
}

// The pattern text with the carried flags folded in; refuses what cannot be carried.
std::string pattern_with_flags(std::string_view pattern, PyObject* flags) {
    uint64_t bits = 0;
    if (flags && flags != Py_None) {
        PyObject* index = PyNumber_Index(flags);
        if (!index) {
            discard_conversion_error();
        } else {
            unsigned long long value = PyLong_AsUnsignedLongLong(index);
            Py_DECREF(index);
            if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())
                discard_conversion_error();
            else if (value <= 0xFFFFFFFFull)
                bits = value;
        }
    }
    auto refuse = [](const char* flag, const char* reason) {
        not_implemented(std::string(flag) + " cannot be carried into this pattern: " + reason);
    };
    if (bits & 256) refuse("re.ASCII", "write the ASCII spellings ([0-9], [A-Za-z0-9_]) instead");
    if (bits & 4) refuse("re.LOCALE", "a pattern here does not depend on a locale");
    if (bits & 128) refuse("re.DEBUG", "it asks the other engine to report on itself");
    std::string letters;
    if (bits & 2) letters += 'i';
    if (bits & 8) letters += 'm';
    if (bits & 16) letters += 's';
    if (bits & 64) letters += 'x';
    if (letters.empty()) return std::string(pattern);
    std::string formed = "(?" + letters + ")";
    formed += pattern;
    return formed;
}

Constraint pattern_constraint(PyObject* value, PyObject* item, uint16_t mask,
                              PyObject* instance_dict) {
    const char* utf8 = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(value)) {
        utf8 = PyUnicode_AsUTF8AndSize(value, &size);
        if (!utf8) PyErr_Clear();
    }
    if (!utf8) {
        std::string what = PyBytes_Check(value) ? std::string("a bytes pattern")
                                                : "the pattern " + safe_repr(value);
        not_implemented(
            what +
            " cannot constrain a schema: a pattern is matched against text, so write the pattern "
            "as a str");
    }
    py::Ref flags;
    read_constraint_attr(instance_dict, mask, item, ATTR_FLAGS, flags);
    std::string formed =
        pattern_with_flags(std::string_view(utf8, static_cast<size_t>(size)), flags.get());
    find_class_set_operator(formed);
    regex::CompileResult compiled = compile_pattern(formed);
    if (!compiled) invalid_pattern_error(formed, compiled.error);
    return Constraint::of_pattern(std::move(formed));
}

void collect_constraints(PyObject* item, std::vector<Constraint>& out, BuildContext& context,
                         uint64_t depth);

void collect_grouped_constraints(PyObject* item, std::vector<Constraint>& out,
                                 BuildContext& context, uint64_t depth) {
    if (depth > MAX_GROUP_DEPTH)
        raise(PyExc_ValueError,
              safe_repr(item) +
                  " groups markers nested too deeply: a marker stands for the constraints it "
                  "yields, and following this one does not bottom out");
    py::Ref iterator = py::Ref::check(PyObject_GetIter(item));
    while (PyObject* member = PyIter_Next(iterator.get())) {
        py::Ref owned = py::Ref::steal(member);
        collect_constraints(member, out, context, depth + 1);
    }
    if (PyErr_Occurred()) throw py::ErrorAlreadySet{};
}

void collect_constraints(PyObject* item, std::vector<Constraint>& out, BuildContext& context,
                         uint64_t depth) {
    if (PyType_Check(item)) return;  // a class among the metadata is a note, not a constraint
    const size_t entry_length = out.size();
    const uint16_t mask = constraint_attr_mask(item);

    py::Ref instance_dict;
    if (mask & MASK_INSTANCE_DICT) {
        py::Ref found;
        if (lookup_optional(item, spec_names().dict.get(), found) && PyDict_Check(found.get()))
            instance_dict = std::move(found);
    }
    PyObject* dict = instance_dict.get();

    py::Ref value;
    if (read_constraint_attr(dict, mask, item, ATTR_PATTERN, value)) {
        out.push_back(pattern_constraint(value.get(), item, mask, dict));
        return;
    }

    static constexpr struct {
        uint8_t attr;
        ConstraintKind kind;
        const char* name;
    } bounds[] = {{ATTR_GE, ConstraintKind::Ge, "ge"},
                  {ATTR_GT, ConstraintKind::Gt, "gt"},
                  {ATTR_LE, ConstraintKind::Le, "le"},
                  {ATTR_LT, ConstraintKind::Lt, "lt"}};
    for (const auto& b : bounds) {
        if (!read_constraint_attr(dict, mask, item, b.attr, value) || value.get() == Py_None)
            continue;
        if (is_nan_number(value.get()))
            raise(PyExc_ValueError,
                  std::string(b.name) +
                      " cannot be nan: every comparison with nan is false, so the bound admits no "
                      "value at all. Write the bound you mean, or `nothing` for the empty set");
        out.push_back(Constraint::of_word(b.kind, intern_constant(context, value.get())));
    }

    static constexpr struct {
        uint8_t attr;
        ConstraintKind kind;
        const char* name;
    } lengths[] = {{ATTR_MIN_LENGTH, ConstraintKind::MinLength, "min_length"},
                   {ATTR_MAX_LENGTH, ConstraintKind::MaxLength, "max_length"}};
    for (const auto& l : lengths) {
        if (!read_constraint_attr(dict, mask, item, l.attr, value) || value.get() == Py_None)
            continue;
        bool valid = false;
        unsigned long long count = 0;
        if (PyObject* index = PyNumber_Index(value.get())) {
            count = PyLong_AsUnsignedLongLong(index);
            Py_DECREF(index);
            valid = !(count == static_cast<unsigned long long>(-1) && PyErr_Occurred());
        }
        if (!valid) {
            discard_conversion_error();
            raise(PyExc_ValueError, std::string(l.name) +
                                        " must be a length a value can have, and " +
                                        safe_repr(value.get()) + " is not");
        }
        out.push_back(Constraint::of_word(l.kind, count));
    }

    if (read_constraint_attr(dict, mask, item, ATTR_MULTIPLE_OF, value) && value.get() != Py_None) {
        PyObject* divisor = value.get();
        if (is_nan_number(divisor))
            raise(PyExc_ValueError,
                  "MultipleOf(nan) is not a valid constraint: no value is a multiple of nan, "
                  "because every comparison "
                  "with nan is false. Write the step you mean");
        py::Ref zero = py::Ref::check(PyLong_FromLong(0));
        int is_zero = PyObject_RichCompareBool(divisor, zero.get(), Py_EQ);
        if (is_zero < 0) discard_conversion_error();
        if (is_zero == 1)
            raise(PyExc_ValueError,
                  "MultipleOf(0) is not a valid constraint: no value is a multiple of zero. Use a "
                  "nonzero divisor.");
        if (!is_number(divisor))
            raise(PyExc_ValueError,
                  "MultipleOf(" + safe_repr(divisor) +
                      ") is not a valid constraint: a multiple is `value % n == 0`, and the "
                      "remainder of a value that is not a number equals no zero, so no value would "
                      "belong. Write the step as a number");
        out.push_back(
            Constraint::of_word(ConstraintKind::MultipleOf, intern_constant(context, divisor)));
    }

    if (PyCallable_Check(item)) {
        out.push_back(
            Constraint::of_word(ConstraintKind::Predicate, intern_constant(context, item)));
        return;
    }
    if (read_constraint_attr(dict, mask, item, ATTR_FUNC, value) && PyCallable_Check(value.get())) {
        out.push_back(
            Constraint::of_word(ConstraintKind::Predicate, intern_constant(context, value.get())));
        return;
    }

    if (out.size() != entry_length) return;
    if (is_grouped_metadata(item)) return collect_grouped_constraints(item, out, context, depth);
    if (is_unchecked_marker(reinterpret_cast<PyObject*>(Py_TYPE(item))))
        not_implemented(safe_repr(item) +
                        " is a constraint this frontend does not check; a schema carrying it would "
                        "admit the values "
                        "it excludes, so it is refused rather than ignored");
}

}  // namespace

SchemaNode compile_annotated(BuildState& state, PyObject* origin, PyObject* metadata) {
    SchemaNode base = compile_spec(state, origin);
    std::vector<Constraint> constraints;
    const Py_ssize_t n = PyTuple_GET_SIZE(metadata);
    for (Py_ssize_t i = 0; i < n; ++i)
        collect_constraints(PyTuple_GET_ITEM(metadata, i), constraints, state.context, 0);
    if (constraints.empty()) return base;
    const SchemaNode widened = widen_literals(base, state.context.pool);
    for (const Constraint& c : constraints) check_applicable(c, widened, state.context.pool);
    return ir::build_refinement(std::move(base), std::move(constraints));
}

}  // namespace kestrune::compile
