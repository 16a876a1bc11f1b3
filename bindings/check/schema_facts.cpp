// Quietness and shape sets of schema nodes, solved over the definitions of a validator.
#include "bindings/check/schema_facts.h"

#include <algorithm>
#include <iterator>

#include "bindings/check/refinement.h"

namespace kestrune {

using ir::ConstraintKind;
using ir::NodeKind;
using ir::SchemaNode;

namespace {

constexpr ShapeSet NUMBERS_AND_TEXTS =
    shape::BOOL | shape::INT | shape::FLOAT | shape::STR | shape::BYTES;
constexpr ShapeSet CONTAINERS = shape::STR | shape::BYTES | shape::LIST | shape::TUPLE |
                                shape::SET | shape::FROZENSET | shape::DICT;
// What the type test of each scalar kind admits, by NodeKind: Anything, Nothing, None, Bool,
// Int, Float, Str, Bytes.
constexpr ShapeSet SCALAR_SHAPES[] = {
    shape::ALL, 0, shape::NONE, shape::BOOL, shape::INT | shape::BOOL, shape::FLOAT, shape::STR,
    shape::BYTES};
static_assert(std::size(SCALAR_SHAPES) == static_cast<size_t>(NodeKind::Bytes) + 1);

constexpr uint16_t MAX_VALUE_LEVELS = 512;

uint16_t one_more(uint16_t levels) { return std::min<uint16_t>(levels + 1, MAX_VALUE_LEVELS); }

// The facts of a node whose first test is a type test admitting `shapes`: every other shape is
// refused there, outright.
NodeFacts typed(bool quiet, ShapeSet shapes, bool monotone, ShapeSet every_json = 0) {
    NodeFacts f{quiet, shapes, monotone, every_json};
    f.outright = shape::ALL & ~shapes;
    return f;
}

// A node whose check makes the check `below` (of an item, a key, a field) may do what that check
// does: run user code, meet a complement, enter recursion, or convert a value.
void add_checks_below(NodeFacts& facts, const NodeFacts& below) {
    facts.quiet = facts.quiet && below.quiet;
    facts.monotone = facts.monotone && below.monotone;
    facts.recursive = facts.recursive || below.recursive;
    facts.converts = facts.converts || below.converts;
}

// Likewise of a check `at_value` made at its own value (a member, an inner or base node), which
// may also enter recursion there.
void add_checks_at_value(NodeFacts& facts, const NodeFacts& at_value) {
    add_checks_below(facts, at_value);
    facts.enters_at_value = facts.enters_at_value || at_value.enters_at_value;
}

// A container node's facts from its children's; its type test comes first.
NodeFacts both(const NodeFacts& a, const NodeFacts& b, ShapeSet shapes) {
    NodeFacts f = typed(true, shapes, true);
    add_checks_below(f, a);
    add_checks_below(f, b);
    return f;
}

}  // namespace

bool builtin_equality(PyTypeObject* type) {
    richcmpfunc compare = type->tp_richcompare;
    return compare == PyBaseObject_Type.tp_richcompare || compare == PyLong_Type.tp_richcompare ||
           compare == PyUnicode_Type.tp_richcompare || compare == PyBytes_Type.tp_richcompare ||
           compare == PyFloat_Type.tp_richcompare;
}

bool plain_instance_metaclass(PyTypeObject* metaclass) {
    if (metaclass == &PyType_Type) return true;
    static PyObject* const name = PyUnicode_InternFromString("__instancecheck__");
    if (!name) {
        PyErr_Clear();
        return false;
    }
    PyObject* own = PyObject_GetAttr(reinterpret_cast<PyObject*>(metaclass), name);
    PyObject* base = PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyType_Type), name);
    const bool plain = own && base && own == base;
    Py_XDECREF(own);
    Py_XDECREF(base);
    PyErr_Clear();
    return plain;
}

bool ClassFact::read(unsigned int& read_tag, richcmpfunc& read_compare) const {
    read_compare = type->tp_richcompare;
    if (reads != Reads::State) return fact(type);
    // Read before the fact: a change made meanwhile leaves a tag the type no longer has.
    read_tag = py::assigned_version_tag(type);
    return read_tag != 0 && fact(type);
}

bool ClassFact::read_again() const {
    unsigned int now_tag = 0;
    richcmpfunc now_compare = nullptr;
    if (Py_TYPE(object) != type || read(now_tag, now_compare) != answer) return false;
    std::atomic_ref(tag).store(now_tag, std::memory_order_relaxed);
    std::atomic_ref(compare).store(now_compare, std::memory_order_relaxed);
    return true;
}

bool SchemaFacts::type_fact(PyObject* object, ClassFact::Reads reads, bool (*fact)(PyTypeObject*)) {
    PyTypeObject* type = Py_TYPE(object);
    if ((type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) && !PyModule_Check(object)) return fact(type);
    ClassFact relied{object, type, fact, reads};
    relied.answer = relied.read(relied.tag, relied.compare);
    const uintptr_t key = reinterpret_cast<uintptr_t>(object) | (static_cast<uintptr_t>(reads) + 1);
    if (noted_.insert(key, true).second) relied_.push_back(relied);
    return relied.answer;
}

ShapeSet python_shape(PyObject* o) {
    if (o == Py_None) return shape::NONE;
    PyTypeObject* type = Py_TYPE(o);
    const unsigned long flags = PyType_GetFlags(type);
    if (flags & Py_TPFLAGS_LONG_SUBCLASS) return type == &PyBool_Type ? shape::BOOL : shape::INT;
    if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) return shape::STR;
    if (flags & Py_TPFLAGS_LIST_SUBCLASS) return shape::LIST;
    if (flags & Py_TPFLAGS_DICT_SUBCLASS) return shape::DICT;
    if (flags & Py_TPFLAGS_TUPLE_SUBCLASS) return shape::TUPLE;
    if (flags & Py_TPFLAGS_BYTES_SUBCLASS) return shape::BYTES;
    if (PyFloat_Check(o)) return shape::FLOAT;
    if (PyFrozenSet_Check(o)) return shape::FROZENSET;
    if (PySet_Check(o)) return shape::SET;
    return shape::OTHER;
}

SchemaFacts::SchemaFacts(const ConstantPool& pool, std::span<const SchemaNode> definitions)
    : pool_(pool),
      nodes_(definitions),
      definitions_(definitions.size(), NodeFacts{true, 0, true, JSON_SHAPES, 0, shape::ALL}) {
    // From "quiet, admits nothing, admits every JSON, spends no level, refuses everything
    // outright": each round can only lose quietness, monotony, JSON shapes or outright shapes
    // and gain shapes or levels (which saturate), so it ends within a few rounds per definition.
    for (bool changed = true; changed;) {
        changed = false;
        memo_ = PointerMap<NodeFacts>();
        max_value_levels_ = 1;
        for (size_t i = 0; i < nodes_.size(); ++i) {
            NodeFacts facts = compute(nodes_[i]);
            if (!(facts == definitions_[i])) {
                definitions_[i] = facts;
                changed = true;
            }
        }
    }
    memo_ = PointerMap<NodeFacts>();
}

// Union members only, and a union never sits directly in a union: one level down.
bool SchemaFacts::cheap(const SchemaNode& node) const {
    if (node.kind <= NodeKind::Bytes) return true;
    if (node.kind == NodeKind::Literal)
        return node.word < pool_.size() && builtin_equality(Py_TYPE(pool_[node.word]));
    if (node.kind == NodeKind::Union) {
        for (const SchemaNode& m : node.member_nodes())
            if (!cheap(m)) return false;
        return true;
    }
    return false;
}

const NodeFacts* SchemaFacts::remembered(const ir::SharedHeader* h, NodeKind kind) const {
    return h ? memo_.find((SchemaNode::ident(h) << 5) | static_cast<uintptr_t>(kind)) : nullptr;
}

void SchemaFacts::remember(const ir::SharedHeader* h, NodeKind kind, NodeFacts facts) {
    if (h) memo_.insert((SchemaNode::ident(h) << 5) | static_cast<uintptr_t>(kind), facts);
}

NodeFacts SchemaFacts::members(const SchemaNode& node) {
    if (const NodeFacts* known = remembered(node.a, node.kind)) return *known;
    NodeFacts facts;
    uint16_t levels = 0;
    if (node.kind == NodeKind::Union) {
        // Every member refusing at the value leaves a report at the value.
        facts.outright = shape::ALL;
        for (const SchemaNode& m : node.member_nodes()) {
            NodeFacts f = compute(m);
            facts.outright &= f.outright;
            add_checks_at_value(facts, f);
            facts.shapes |= f.shapes;
            facts.every_json |= f.every_json;
            levels = std::max(levels, f.value_levels);
        }
    } else {
        facts.every_json = JSON_SHAPES;
        // Intersection: the members before the first one that may run user code refuse a
        // value of another shape before anything runs.
        facts.shapes = shape::ALL;
        bool narrowing = true;
        bool first = true;
        for (const SchemaNode& m : node.member_nodes()) {
            NodeFacts f = compute(m);
            // The first member's shallow failure ends a collecting intersection at once.
            if (first) facts.outright = f.outright;
            first = false;
            if (narrowing) facts.shapes &= f.shapes;
            if (!f.quiet) narrowing = false;
            add_checks_at_value(facts, f);
            facts.every_json &= f.every_json;
            levels = std::max(levels, f.value_levels);
        }
    }
    facts.value_levels = one_more(levels);
    remember(node.a, node.kind, facts);
    return facts;
}

// Whether a constraint of the refinement reads a JSON array or object as a Python object: all
// but lengths and patterns do, where the base admits arrays or objects.
bool SchemaFacts::constraints_convert(const SchemaNode& node, ShapeSet base_shapes) {
    if (!(base_shapes & (shape::LIST | shape::DICT))) return false;
    for (const ir::Constraint& c : node.constraints())
        if (c.variant != ConstraintKind::MinLength && c.variant != ConstraintKind::MaxLength &&
            c.variant != ConstraintKind::Pattern)
            return true;
    return false;
}

bool SchemaFacts::constraints_quiet(const SchemaNode& node, ShapeSet base_shapes) {
    for (const ir::Constraint& c : node.constraints()) {
        switch (c.variant) {
            case ConstraintKind::Pattern:
                break;
            case ConstraintKind::MinLength:
            case ConstraintKind::MaxLength:
                if (base_shapes & ~CONTAINERS) return false;
                break;
            case ConstraintKind::Predicate:
                return false;
            default: {
                if (base_shapes & ~NUMBERS_AND_TEXTS) return false;
                if (c.word >= pool_.size()) return false;
                if (!type_fact(pool_[c.word], ClassFact::Reads::Identity, [](PyTypeObject* bound) {
                        return bound == &PyLong_Type || bound == &PyFloat_Type ||
                               bound == &PyBool_Type || library_number(bound);
                    }))
                    return false;
                break;
            }
        }
    }
    return true;
}

// The facts of a single-node allocation (a tail, an element, a base, an inner node).
NodeFacts SchemaFacts::child(const ir::SharedHeader* h) {
    if (const NodeFacts* known = remembered(h, NodeKind::Placeholder)) return *known;
    NodeFacts facts = compute(*static_cast<const SchemaNode*>(h->data()));
    remember(h, NodeKind::Placeholder, facts);
    return facts;
}

// The quietness and monotony of every node of a node or field list, or of every clause.
template <class T, class F>
NodeFacts SchemaFacts::all_of(const ir::SharedHeader* h, NodeKind role, std::span<const T> items,
                              F&& each) {
    if (!h) return {};
    if (const NodeFacts* known = remembered(h, role)) return *known;
    NodeFacts facts;
    for (const T& item : items) add_checks_below(facts, each(item));
    remember(h, role, facts);
    return facts;
}

// A record that admits every JSON object: no required field, every field admitting every JSON
// value, and the other keys (always `str` in JSON) admitted with any value by some clause.
bool SchemaFacts::every_json_object(const SchemaNode& node) {
    for (const ir::RecordField& f : node.fields())
        if (f.required == 1 || (compute(f.value).every_json & JSON_SHAPES) != JSON_SHAPES)
            return false;
    for (const ir::RecordClause& c : node.clauses())
        if ((compute(c.key).every_json & shape::STR) &&
            (compute(c.value).every_json & JSON_SHAPES) == JSON_SHAPES)
            return true;
    return false;
}

NodeFacts SchemaFacts::compute(const SchemaNode& node) {
    NodeFacts facts = compute_kind(node);
    max_value_levels_ = std::max<uint32_t>(max_value_levels_, facts.value_levels);
    return facts;
}

NodeFacts SchemaFacts::compute_kind(const SchemaNode& node) {
    floor_.check();
    if (node.kind <= NodeKind::Bytes) {
        // A scalar admits every JSON value of the shapes it admits.
        const ShapeSet shapes = SCALAR_SHAPES[static_cast<size_t>(node.kind)];
        return typed(true, shapes, true, shapes & JSON_SHAPES);
    }
    switch (node.kind) {
        case NodeKind::Literal: {
            if (node.word >= pool_.size()) return {false, shape::ALL, true};
            PyObject* constant = pool_[node.word];
            // A value of another type is refused without a comparison.
            return typed(type_fact(constant, ClassFact::Reads::Comparison, builtin_equality),
                         python_shape(constant), true);
        }
        case NodeKind::Sequence: {
            NodeFacts prefix = all_of(node.a, NodeKind::Sequence, node.prefix(),
                                      [&](const SchemaNode& n) { return compute(n); });
            NodeFacts tail = node.b ? child(node.b) : NodeFacts{};
            NodeFacts facts =
                both(prefix, tail, node.flag == ir::FLAG_TUPLE ? shape::TUPLE : shape::LIST);
            // JSON arrays are lists: every one of them when every item is admitted.
            if (node.flag != ir::FLAG_TUPLE && node.prefix().empty() && node.b &&
                (tail.every_json & JSON_SHAPES) == JSON_SHAPES)
                facts.every_json = shape::LIST;
            return facts;
        }
        case NodeKind::Set:
            return both(child(node.a), {},
                        node.flag == ir::FLAG_FROZENSET ? shape::FROZENSET : shape::SET);
        case NodeKind::Record: {
            NodeFacts fields = all_of(node.a, NodeKind::Record, node.fields(),
                                      [&](const ir::RecordField& f) { return compute(f.value); });
            NodeFacts clauses =
                all_of(node.b, NodeKind::Object, node.clauses(), [&](const ir::RecordClause& c) {
                    return both(compute(c.key), compute(c.value), 0);
                });
            NodeFacts facts = both(fields, clauses, shape::DICT);
            if (every_json_object(node)) facts.every_json = shape::DICT;
            return facts;
        }
        case NodeKind::Union:
        case NodeKind::Intersection:
            return members(node);
        case NodeKind::Complement: {
            NodeFacts inner = child(node.a);
            NodeFacts facts{inner.quiet, shape::ALL, false, 0, one_more(inner.value_levels)};
            add_checks_at_value(facts, inner);
            return facts;
        }
        case NodeKind::Instance: {
            // A class tested by `type`'s own instance test runs no code of the user's; the test
            // of any other calls its metaclass's `__instancecheck__`.
            NodeFacts facts{
                node.word < pool_.size() && PyType_Check(pool_[node.word]) &&
                    type_fact(pool_[node.word], ClassFact::Reads::State, plain_instance_metaclass),
                shape::ALL, true};
            facts.converts = true;
            return facts;
        }
        case NodeKind::Object: {
            NodeFacts attributes =
                all_of(node.a, NodeKind::Object, node.attributes(),
                       [&](const ir::RecordField& f) { return compute(f.value); });
            NodeFacts facts{false, shape::ALL, attributes.monotone};
            facts.recursive = attributes.recursive;
            facts.converts = true;
            return facts;
        }
        case NodeKind::Refinement: {
            NodeFacts base = child(node.a);
            // A failing base hides the constraints.
            NodeFacts facts{base.quiet && constraints_quiet(node, base.shapes), base.shapes,
                            base.monotone, 0, one_more(base.value_levels)};
            facts.outright = base.outright;
            add_checks_at_value(facts, base);
            facts.converts = facts.converts || constraints_convert(node, base.shapes);
            return facts;
        }
        case NodeKind::BackEdge: {
            if (node.word >= definitions_.size()) return {false, shape::ALL, false};
            NodeFacts facts = definitions_[node.word];
            facts.value_levels = one_more(facts.value_levels);
            facts.recursive = true;
            facts.enters_at_value = true;
            return facts;
        }
        case NodeKind::Placeholder:
            return typed(true, 0, true);
        default:
            return {false, shape::ALL, false};
    }
}

}  // namespace kestrune
