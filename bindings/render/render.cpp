// Rendering a schema as the annotation that produces it.
//
// `repr(validator)` is written in the spec compiler's own vocabulary, so the text reads as the
// annotation a user would write for the same set: `list[int]`, `{'a': int, 'b?': str}`,
// `Literal[...]`, `Annotated[...]`, `recursive(lambda X: ...)`. The renderer is a plain
// recursive walk over the immutable tree; the only Python it runs is the bounded repr of pooled
// constants and the `__name__` of pooled classes, both of which never fail (value_text.h).
//
// Recursion is cut twice: a back edge whose definition is already being rendered prints its
// binder name instead of unfolding again, and any node deeper than RENDER_DEPTH_LIMIT prints
// "<...>", so neither a cyclic schema nor a very deep one recurses without end. A thread's
// stack can still end before RENDER_DEPTH_LIMIT levels: each level keeps the stack floor and
// throws `StackExhausted` (raised as `RecursionError`) below it. The text as a whole is not
// bounded; only the constants in it are.
#include "bindings/render/render.h"

#include <algorithm>

#include "bindings/py/ref.h"
#include "bindings/render/value_text.h"
#include "core/util/stack.h"

namespace kestrune {
namespace {

using ir::Constraint;
using ir::ConstraintKind;
using ir::NodeKind;
using ir::SchemaNode;

// Printed in place of a node deeper than RENDER_DEPTH_LIMIT, of a Placeholder or Unchanged node,
// of a kind value outside the enumeration, and of a back edge whose definition index is past the
// end of `definitions`.
constexpr const char* CUT = "<...>";
// Printed where a pool index lies at or past the end of the pool, so a bad index never reads
// outside it.
constexpr const char* UNKNOWN = "<unknown>";

// Holds references to the pool, definitions and binder scope for one walk; `binders` is the
// caller's own object, so renders started from render_extra_members or render_node_list see the
// binder names an outer walk has in scope.
struct Renderer {
    const ConstantPool& pool;
    const ir::Definitions& definitions;
    BinderNames& binders;
    // Taken when the Renderer is constructed; every `render` call checks the current stack against
    // it.
    StackFloor floor{};

    void render(std::string& out, const SchemaNode& node, uint64_t depth);
    // Renders into a fresh string, for callers that must hold a member's text apart before writing
    // it, as the union sort and the back-edge body do.
    std::string text(const SchemaNode& node, uint64_t depth) {
        std::string out;
        render(out, node, depth);
        return out;
    }

    // Uses `depth` as given: callers pass the already-incremented depth of the children.
    void join(std::string& out, std::span<const SchemaNode> nodes, uint64_t depth,
              const char* separator) {
        bool first = true;
        for (const SchemaNode& n : nodes) {
            if (!first) out += separator;
            first = false;
            render(out, n, depth);
        }
    }
    void render_sequence(std::string& out, const SchemaNode& node, uint64_t depth);
    void render_record(std::string& out, const SchemaNode& node, uint64_t depth);
    void render_union(std::string& out, const SchemaNode& node, uint64_t depth);
    void render_intersection(std::string& out, const SchemaNode& node, uint64_t depth);
    void render_object(std::string& out, const SchemaNode& node, uint64_t depth);
    void render_refinement(std::string& out, const SchemaNode& node, uint64_t depth);
    void render_back_edge(std::string& out, const SchemaNode& node, uint64_t depth);
    void render_field(std::string& out, const ir::RecordField& field, uint64_t depth);
};

// The display text (`str()`) of an exception, or "<unrepresentable>" when that raises too.
std::string exception_display_text(PyObject* exception) {
    // PyObject_Str gives a new reference or null with an error set; `steal` takes ownership either
    // way.
    py::Ref shown = py::Ref::steal(PyObject_Str(exception));
    if (shown) {
        Py_ssize_t size = 0;
        // The returned pointer points into `shown`'s UTF-8 buffer and is copied out while `shown`
        // is still alive; the call can fail on a str that has no UTF-8 form.
        if (const char* data = PyUnicode_AsUTF8AndSize(shown.get(), &size))
            return std::string(data, static_cast<size_t>(size));
    }
    // Clears whichever error either step left, so the caller never returns to Python with a
    // pending exception.
    PyErr_Clear();
    return "<unrepresentable>";
}

// The repr of a stored pattern as Python writes the str, never shortened.
std::string pattern_repr(const std::string& pattern) {
    // "replace" turns bytes that are not valid UTF-8 into U+FFFD, so any stored pattern still
    // yields a str to repr.
    py::Ref text = py::Ref::steal(
        PyUnicode_DecodeUTF8(pattern.data(), static_cast<Py_ssize_t>(pattern.size()), "replace"));
    // Runs repr only if decoding succeeded; otherwise the decode error stays set for the fallback
    // below.
    py::Ref repr = text ? py::Ref::steal(PyObject_Repr(text.get())) : py::Ref();
    if (repr) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(repr.get(), &size))
            return std::string(data, static_cast<size_t>(size));
    }
    // Only memory can fail here; the exception's own text stands in for the pattern.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetch takes the pending error out of the interpreter, normalizing turns it into an exception
    // instance that `str()` can read, and the owned refs release all three on return.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    py::Ref owned_type = py::Ref::steal(type), owned_value = py::Ref::steal(value);
    py::Ref owned_traceback = py::Ref::steal(traceback);
    return owned_value ? exception_display_text(owned_value.get())
                       : std::string("<unrepresentable>");
}

// Ge, Gt, Le, Lt and MultipleOf read `c.word` as a pool index and show that constant's text, while
// MinLength and MaxLength show `c.word` as the count itself: MinLength with word 3 gives
// "MinLen(3)".
void append_constraint(std::string& out, const Constraint& c, const ConstantPool& pool) {
    auto bound = [&](const char* name) {
        out += name;
        out += '(';
        out += pool_constant_text(pool, c.word);
        out += ')';
    };
    switch (c.variant) {
        case ConstraintKind::Ge:
            return bound("Ge");
        case ConstraintKind::Gt:
            return bound("Gt");
        case ConstraintKind::Le:
            return bound("Le");
        case ConstraintKind::Lt:
            return bound("Lt");
        case ConstraintKind::MinLength:
            out += "MinLen(" + std::to_string(c.word) + ")";
            return;
        case ConstraintKind::MaxLength:
            out += "MaxLen(" + std::to_string(c.word) + ")";
            return;
        case ConstraintKind::MultipleOf:
            return bound("MultipleOf");
        case ConstraintKind::Predicate:
            out += "Predicate(...)";  // a callable has no annotation text worth showing
            return;
        case ConstraintKind::Pattern:
            out += "Regex(" + pattern_repr(c.pattern) + ")";
            return;
    }
    // Reached only for a variant value outside the enumeration.
    out += "<unknown>";
}

// The floor is checked before anything else, so a deep walk throws before the stack runs out. The
// depth test uses `>`, so a node at exactly RENDER_DEPTH_LIMIT still renders and only its children
// print CUT; each child is passed depth + 1.
void Renderer::render(std::string& out, const SchemaNode& node, uint64_t depth) {
    floor.check();
    if (depth > RENDER_DEPTH_LIMIT) {
        out += CUT;
        return;
    }
    switch (node.kind) {
        case NodeKind::Anything:
            // A nonzero flag selects the "Any" spelling; zero gives "anything".
            out += node.flag ? "Any" : "anything";
            return;
        case NodeKind::Nothing:
            out += "nothing";
            return;
        case NodeKind::None:
            out += "None";
            return;
        case NodeKind::Bool:
            out += "bool";
            return;
        case NodeKind::Int:
            out += "int";
            return;
        case NodeKind::Float:
            out += "float";
            return;
        case NodeKind::Str:
            out += "str";
            return;
        case NodeKind::Bytes:
            out += "bytes";
            return;
        case NodeKind::Literal:
            // Shows the pooled constant's bounded repr, e.g. Literal['a'].
            out += "Literal[" + pool_constant_text(pool, node.word) + "]";
            return;
        case NodeKind::Sequence:
            return render_sequence(out, node, depth);
        case NodeKind::Set:
            // A nonzero flag marks a frozenset.
            out += node.flag ? "frozenset[" : "set[";
            render(out, node.element(), depth + 1);
            out += ']';
            return;
        case NodeKind::Record:
            return render_record(out, node, depth);
        case NodeKind::Union:
            return render_union(out, node, depth);
        case NodeKind::Intersection:
            return render_intersection(out, node, depth);
        case NodeKind::Complement:
            out += "complement(";
            render(out, node.inner(), depth + 1);
            out += ')';
            return;
        case NodeKind::Instance:
            out += pool_class_name(pool, node.word);
            return;
        case NodeKind::Object:
            return render_object(out, node, depth);
        case NodeKind::Refinement:
            return render_refinement(out, node, depth);
        case NodeKind::BackEdge:
            return render_back_edge(out, node, depth);
        // These kinds have no annotation form of their own.
        case NodeKind::Placeholder:
        case NodeKind::Unchanged:
            out += CUT;
            return;
    }
    out += CUT;
}

// There are four shapes. A tail alone gives list[int] or tuple[int, ...]; no prefix and no tail
// gives [] or tuple[()]; a prefix gives [int, str] or tuple[int, str]; a prefix with a tail gives
// [int, str, ...] or tuple[int, str, ...].
void Renderer::render_sequence(std::string& out, const SchemaNode& node, uint64_t depth) {
    const bool tuple = node.flag != 0;
    const auto prefix = node.prefix();
    const SchemaNode* tail = node.tail();
    if (tail && prefix.empty()) {
        out += tuple ? "tuple[" : "list[";
        render(out, *tail, depth + 1);
        out += tuple ? ", ...]" : "]";
        return;
    }
    if (!tail && prefix.empty()) {
        out += tuple ? "tuple[()]" : "[]";
        return;
    }
    out += tuple ? "tuple[" : "[";
    join(out, prefix, depth + 1, ", ");
    if (tail) {
        out += ", ";
        render(out, *tail, depth + 1);
        out += ", ...";
    }
    out += ']';
}

// The optional mark sits inside the quotes, so an optional key b of type str reads 'b?': str.
void Renderer::render_field(std::string& out, const ir::RecordField& field, uint64_t depth) {
    // The key is written raw: this is the annotation text, not a message.
    out += '\'';
    out += field.key_view();
    if (!field.required) out += '?';
    out += "': ";
    render(out, field.value, depth + 1);
}

// Only a record with no fields and exactly one clause reads dict[K, V]. Anything else is braces
// with the fields first, then the clauses as K: V; with neither, it is "{}".
void Renderer::render_record(std::string& out, const SchemaNode& node, uint64_t depth) {
    const auto fields = node.fields();
    const auto clauses = node.clauses();
    if (fields.empty() && clauses.size() == 1) {
        out += "dict[";
        render(out, clauses[0].key, depth + 1);
        out += ", ";
        render(out, clauses[0].value, depth + 1);
        out += ']';
        return;
    }
    out += '{';
    bool first = true;
    for (const ir::RecordField& field : fields) {
        if (!first) out += ", ";
        first = false;
        render_field(out, field, depth);
    }
    for (const ir::RecordClause& clause : clauses) {
        if (!first) out += ", ";
        first = false;
        render(out, clause.key, depth + 1);
        out += ": ";
        render(out, clause.value, depth + 1);
    }
    out += '}';
}

// Every member is rendered on its own first, so that literal texts can be reordered before they
// are joined.
void Renderer::render_union(std::string& out, const SchemaNode& node, uint64_t depth) {
    const auto members = node.member_nodes();
    std::vector<std::string> texts;
    texts.reserve(members.size());
    for (const SchemaNode& m : members) texts.push_back(text(m, depth + 1));
    // Literals sort by pool index in the tree (the order their constants were first seen);
    // the text orders them by what they show, so equal sets print alike.
    auto first = std::find_if(members.begin(), members.end(),
                              [](const SchemaNode& m) { return m.kind == NodeKind::Literal; });
    // Only the first contiguous run of Literal members is sorted; a literal that follows a
    // non-literal member keeps its tree position. With Literal[2] before Literal[10], the sort
    // puts "Literal[10]" first, since '1' < '2'.
    if (first != members.end()) {
        auto last = std::find_if(first, members.end(),
                                 [](const SchemaNode& m) { return m.kind != NodeKind::Literal; });
        auto lo = texts.begin() + (first - members.begin());
        auto hi = texts.begin() + (last - members.begin());
        if (hi - lo >= 2) std::stable_sort(lo, hi);  // bytes unsigned, a proper prefix first
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += " | ";
        out += texts[i];
    }
}

// When intersection_instance_form finds one class with one shape, the class name stands for the
// Instance, Object and Sequence members. Other members are appended through render_extra_members,
// which shares the binders and adds one to the depth itself.
void Renderer::render_intersection(std::string& out, const SchemaNode& node, uint64_t depth) {
    const auto members = node.member_nodes();
    if (auto cls = intersection_instance_form(node, pool)) {
        std::string name = pool_class_name(pool, *cls);
        std::vector<std::string> extra =
            render_extra_members(members, pool, definitions, binders, depth);
        if (extra.empty()) {
            out += name;  // a dataclass or NamedTuple reads as its class
            return;
        }
        out += "intersection(" + name;
        for (const std::string& part : extra) out += ", " + part;
        out += ')';
        return;
    }
    // Every other intersection lists all members in tree order.
    out += "intersection(";
    join(out, members, depth + 1, ", ");
    out += ')';
}

// Attributes read name=type, or name?=type when not required; the names are not quoted.
void Renderer::render_object(std::string& out, const SchemaNode& node, uint64_t depth) {
    out += "object(";
    bool first = true;
    for (const ir::RecordField& attribute : node.attributes()) {
        if (!first) out += ", ";
        first = false;
        out += attribute.key_view();
        if (!attribute.required) out += '?';
        out += '=';
        render(out, attribute.value, depth + 1);
    }
    out += ')';
}

// The constraints follow the base in stored order.
void Renderer::render_refinement(std::string& out, const SchemaNode& node, uint64_t depth) {
    out += "Annotated[";
    render(out, node.base(), depth + 1);
    for (const Constraint& c : node.constraints()) {
        out += ", ";
        append_constraint(out, c, pool);
    }
    out += ']';
}

// `node.word` is a definition index. If that definition is already being rendered, its binder name
// is printed. Otherwise the next name is taken from the count of names in scope and inserted
// before the body renders, so inner back edges to it print the name. It is removed afterwards, so
// a later sibling unfolds it afresh; for example, two sibling recursions both bind X.
void Renderer::render_back_edge(std::string& out, const SchemaNode& node, uint64_t depth) {
    const uint64_t d = node.word;
    if (const std::string* name = binders.find(d)) {
        out += *name;
        return;
    }
    std::string name = binder_name(binders.size());
    binders.insert(d, name);
    // An index past the end of `definitions` gives a body of CUT.
    std::string body = d < definitions.size() ? text(definitions[d], depth + 1) : std::string(CUT);
    binders.remove(d);
    out += "recursive(lambda " + name + ": " + body + ")";
}

}  // namespace

// Searches from the newest entry, so the innermost binding of a definition wins; the list holds
// only the bindings currently open.
const std::string* BinderNames::find(uint64_t definition) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->first == definition) return &it->second;
    return nullptr;
}

// Erases only the newest entry for `definition`. `std::next(it).base()` is the forward iterator to
// the element `it` points at; if there is no entry, nothing changes.
void BinderNames::remove(uint64_t definition) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->first == definition) {
            entries_.erase(std::next(it).base());
            return;
        }
    }
}

// Takes the caller's binder scope and depth, so a nested render continues an outer walk instead of
// starting a new one.
std::string render_schema(const SchemaNode& node, const ConstantPool& pool,
                          const ir::Definitions& definitions, BinderNames& binder_names,
                          uint64_t depth) {
    Renderer r{pool, definitions, binder_names};
    return r.text(node, depth);
}

// A top-level render starts with no binders in scope and at depth 0.
std::string render_schema(const SchemaNode& root, const ConstantPool& pool,
                          const ir::Definitions& definitions) {
    BinderNames binders;
    return render_schema(root, pool, definitions, binders, 0);
}

// Each node is rendered at depth + 1, as a child of the caller's node; all share one Renderer and
// therefore one stack floor.
std::vector<std::string> render_node_list(std::span<const SchemaNode> nodes,
                                          const ConstantPool& pool,
                                          const ir::Definitions& definitions,
                                          BinderNames& binder_names, uint64_t depth) {
    Renderer r{pool, definitions, binder_names};
    std::vector<std::string> texts;
    texts.reserve(nodes.size());
    for (const SchemaNode& n : nodes) texts.push_back(r.text(n, depth + 1));
    return texts;
}

// render_field itself adds one to the depth for each value, so the fields sit at the same level as
// in render_record.
std::vector<std::string> render_record_fields(std::span<const ir::RecordField> fields,
                                              const ConstantPool& pool,
                                              const ir::Definitions& definitions,
                                              BinderNames& binder_names, uint64_t depth) {
    Renderer r{pool, definitions, binder_names};
    std::vector<std::string> texts;
    texts.reserve(fields.size());
    for (const ir::RecordField& field : fields) {
        std::string item;
        r.render_field(item, field, depth);
        texts.push_back(std::move(item));
    }
    return texts;
}

// Skips Instance, Object and Sequence members, the kinds that intersection_instance_form folds
// into a class name; every other member is rendered at depth + 1.
std::vector<std::string> render_extra_members(std::span<const SchemaNode> members,
                                              const ConstantPool& pool,
                                              const ir::Definitions& definitions,
                                              BinderNames& binder_names, uint64_t depth) {
    Renderer r{pool, definitions, binder_names};
    std::vector<std::string> texts;
    for (const SchemaNode& m : members) {
        if (m.kind == NodeKind::Instance || m.kind == NodeKind::Object ||
            m.kind == NodeKind::Sequence)
            continue;
        texts.push_back(r.text(m, depth + 1));
    }
    return texts;
}

// Refinements are peeled first, so Annotated[int, ...] reads "int". A back edge and an Unchanged
// node read "value", and a Placeholder reads "recursive value".
const char* kind_display_name(const SchemaNode& node) {
    const SchemaNode* n = &node;
    while (n->kind == NodeKind::Refinement) n = &n->base();
    switch (n->kind) {
        case NodeKind::Anything:
            return "anything";
        case NodeKind::Nothing:
            return "nothing";
        case NodeKind::None:
            return "None";
        case NodeKind::Bool:
            return "bool";
        case NodeKind::Int:
            return "int";
        case NodeKind::Float:
            return "float";
        case NodeKind::Str:
            return "str";
        case NodeKind::Bytes:
            return "bytes";
        case NodeKind::Literal:
            return "literal";
        case NodeKind::Sequence:
            return n->flag ? "tuple" : "list";
        case NodeKind::Set:
            return n->flag ? "frozenset" : "set";
        case NodeKind::Record:
            return "dict";
        case NodeKind::Union:
            return "union";
        case NodeKind::Intersection:
            return "intersection";
        case NodeKind::Complement:
            return "complement";
        case NodeKind::Instance:
            return "instance";
        case NodeKind::Object:
            return "object";
        case NodeKind::BackEdge:
            return "value";
        case NodeKind::Placeholder:
            return "recursive value";
        case NodeKind::Refinement:
        case NodeKind::Unchanged:
            break;
    }
    return "value";
}

namespace {

// Whether `cls` is a named tuple as the compiler reads one (a tuple subclass with `_fields`),
// read from the type objects and their namespaces so that no metaclass code runs while a
// schema renders.
bool is_named_tuple_class(PyObject* cls) {
    // Every check reads type objects directly, so no Python-level attribute lookup or metaclass
    // hook is run.
    if (!PyType_Check(cls)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!PyType_IsSubtype(type, &PyTuple_Type)) return false;
    // Walks the MRO tuple itself, so `_fields` defined in any base counts, and looks only in each
    // namespace dict, bypassing descriptors.
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
#if PY_VERSION_HEX >= 0x030C0000
        // From 3.12 the namespace is read through PyType_GetDict, which returns a new reference
        // that `dict` releases at the end of the iteration.
        py::Ref dict = py::Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        PyObject* namespace_ = dict.get();
#else
        PyObject* namespace_ = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
#endif
        // Only the presence of `_fields` matters; the returned borrowed value is not used.
        if (namespace_ && PyDict_Check(namespace_) &&
            PyDict_GetItemString(namespace_, "_fields") != nullptr)
            return true;
    }
    return false;
}

}  // namespace

// Counts Sequence and Object members as shapes and keeps the single Instance class. Instance(C)
// with one Object shape gives C; with a tuple shape it gives C only if C is a named tuple; with a
// list shape, two shapes or no class, it gives nullopt.
std::optional<uint64_t> intersection_instance_form(const SchemaNode& node,
                                                   const ConstantPool& pool) {
    if (node.kind != NodeKind::Intersection) return std::nullopt;
    std::optional<uint64_t> cls;
    const SchemaNode* shape = nullptr;
    size_t shapes = 0;
    for (const SchemaNode& m : node.member_nodes()) {
        if (m.kind == NodeKind::Sequence || m.kind == NodeKind::Object) {
            ++shapes;
            shape = &m;
        } else if (m.kind == NodeKind::Instance) {
            if (cls) return std::nullopt;  // two classes: not the form of one class
            cls = m.word;
        }
    }
    if (!cls || shapes != 1) return std::nullopt;
    // Only a named tuple compiles to its class met with a sequence (a tuple); any other class
    // met with a list or tuple shape was written that way, and reads as the intersection.
    if (shape->kind == NodeKind::Sequence &&
        (shape->flag != ir::FLAG_TUPLE || *cls >= pool.size() || !is_named_tuple_class(pool[*cls])))
        return std::nullopt;
    return cls;
}

// Out-of-range indices read "<unknown>" rather than touching the pool.
std::string pool_constant_text(const ConstantPool& pool, uint64_t index) {
    if (index >= pool.size()) return UNKNOWN;
    return safe_repr(pool[index]);
}

std::string pool_class_name(const ConstantPool& pool, uint64_t index) {
    if (index >= pool.size()) return UNKNOWN;
    return class_name(pool[index]);
}

// Names run X, Y, Z for 0 to 2, then "T" plus the count: 3 gives "T3" and 4 gives "T4", so every
// depth of nesting gets a distinct name.
std::string binder_name(size_t n) {
    static constexpr const char* FIRST[] = {"X", "Y", "Z"};
    if (n < 3) return FIRST[n];
    std::string name = "T";
    name += std::to_string(n);
    return name;
}

}  // namespace kestrune
