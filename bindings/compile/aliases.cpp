// Type aliases: self-reference through placeholders, one definition per recursive alias.
//
// What. A `TypeAliasType` may name itself in its value (`type Tree = list[Tree] | int`). While
// its value compiles the alias sits on this thread's `AliasStack` with a fresh placeholder id;
// meeting it again yields a placeholder node and marks the entry used. When the value is done,
// an alias that was never met again is just its value's node. One that was becomes a
// definition: every placeholder of it, in the body and in any definition made meanwhile (an
// inner alias that named the outer one), turns into a back edge to the new index, and the body
// must pass the contractiveness check.
//
// Sharing definitions. A schema often names one recursive alias in many places (every field of
// a large TypedDict typed `Json`). Each reference compiles the value again, and each would add
// a definition of its own, so a two-hundred-field record would cross MAX_DEFINITIONS although
// it holds one recursive type. Before appending, the body is therefore compared with the
// definitions already in the build: when some definition m is structurally equal to the body
// tied to m instead of the new index, both are fixpoints of the same equation over the same
// definitions, so the reference becomes a back edge to m and nothing is appended. The search
// is skipped when definitions made during this compile still name the new index (an inner
// alias that named this one), since retargeting them would need a second substitution.
//
// Names. An alias whose value can only be evaluated eagerly (`TypeAliasType("J", list["J"])`,
// the one way to write a recursive alias before the `type` statement) names itself by a string
// or a `ForwardRef`. Such a name, met as a type argument while the alias of that `__name__` is
// open on this thread, is read as that alias; every other forward reference is still refused.
//
// Limits. The stack never spans a call into Python: it is borrowed only for a lookup, a push
// or a pop. Pops check the id they remove, so a broken discipline is an internal fault rather
// than a silently wrong binding.
#include "bindings/compile/aliases.h"

#include <vector>

#include "bindings/compile/compile.h"
#include "bindings/compile/contractive.h"
#include "bindings/py/ref.h"
#include "core/ir/finish.h"
#include "core/util/fault.h"

namespace kestrune::compile {

using ir::NodeKind;
using ir::SchemaNode;

namespace {

struct AliasEntry {
    PyObject* alias;  // identity only; the caller keeps the object alive while it is here
    uint64_t id;
    bool used;
};

enum class StackLife : uint8_t { NotCreated, Alive, Destroyed };

struct AliasRecord {
    std::vector<AliasEntry>* entries = nullptr;
    StackLife life = StackLife::NotCreated;
    bool borrowed = false;
};

thread_local AliasRecord t_aliases;

struct AliasReaper {
    ~AliasReaper() {
        delete t_aliases.entries;
        t_aliases.entries = nullptr;
        t_aliases.life = StackLife::Destroyed;
    }
};

class AliasBorrow {
public:
    AliasBorrow() : r_(t_aliases) {
        if (r_.life == StackLife::Destroyed)
            internal_fault("alias stack used after thread teardown");
        if (r_.borrowed) internal_fault("second borrow of the alias stack");
        if (r_.life == StackLife::NotCreated) {
            r_.entries = new std::vector<AliasEntry>();
            r_.life = StackLife::Alive;
            static thread_local AliasReaper reaper;
            (void)&reaper;
        }
        r_.borrowed = true;
    }
    ~AliasBorrow() { r_.borrowed = false; }
    AliasBorrow(const AliasBorrow&) = delete;
    AliasBorrow& operator=(const AliasBorrow&) = delete;
    std::vector<AliasEntry>& entries() { return *r_.entries; }

private:
    AliasRecord& r_;
};

void push_alias(PyObject* alias, uint64_t id) {
    AliasBorrow b;
    b.entries().push_back(AliasEntry{alias, id, false});
}

// Removes this alias's entry, which must be the top one; answers its used flag.
bool pop_alias(uint64_t id) {
    AliasBorrow b;
    auto& entries = b.entries();
    if (entries.empty() || entries.back().id != id)
        internal_fault("alias stack popped out of order");
    bool used = entries.back().used;
    entries.pop_back();
    return used;
}

// Pops on every exit of the value's compile, exceptions included.
class AliasScope {
public:
    AliasScope(PyObject* alias, uint64_t id) : id_(id) { push_alias(alias, id); }
    ~AliasScope() {
        if (!popped_) {
            try {
                pop_alias(id_);
            } catch (...) {
                // Only a thread being torn down gets here; its stack goes with it.
            }
        }
    }
    bool pop() {
        popped_ = true;
        return pop_alias(id_);
    }
    AliasScope(const AliasScope&) = delete;
    AliasScope& operator=(const AliasScope&) = delete;

private:
    uint64_t id_;
    bool popped_ = false;
};

bool holds_placeholder(const SchemaNode& node, uint64_t id) {
    std::vector<const SchemaNode*> stack{&node};
    while (!stack.empty()) {
        const SchemaNode* n = stack.back();
        stack.pop_back();
        if (n->kind == NodeKind::Placeholder && n->word == id) return true;
        ir::push_children(*n, stack);
    }
    return false;
}

// A definition below `limit` equal to `compiled` tied to itself, or none.
std::optional<uint64_t> equal_definition(const SchemaNode& compiled, uint64_t id,
                                         const ir::Definitions& defs, uint64_t limit) {
    for (uint64_t m = 0; m < limit; ++m) {
        const SchemaNode& d = defs[m];
        if (d.kind != compiled.kind || d.flag != compiled.flag) continue;
        if (ir::nodes_equal(ir::substitute_placeholder(compiled, id, m), d)) return m;
    }
    return std::nullopt;
}

const char NOT_CONTRACTIVE[] =
    "recursive type alias is not contractive: the alias names itself outside any structural "
    "constructor, so it "
    "denotes no set. Put the self-reference under a list, tuple, set, dict, record, or object";

}  // namespace

std::optional<uint64_t> find_open_alias(PyObject* alias) {
    if (t_aliases.life == StackLife::NotCreated) return std::nullopt;
    AliasBorrow b;
    for (auto& e : b.entries())
        if (e.alias == alias) {
            e.used = true;
            return e.id;
        }
    return std::nullopt;
}

std::optional<uint64_t> find_open_alias_named(PyObject* name) {
    if (t_aliases.life == StackLife::NotCreated) return std::nullopt;
    // Reading a name may run Python code, so it is never done while the stack is borrowed. The
    // aliases stay alive meanwhile: each is held by the compile frame that opened it.
    std::vector<PyObject*> open;
    {
        AliasBorrow b;
        for (const auto& e : b.entries()) open.push_back(e.alias);
    }
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        py::Ref own = py::Ref::check(PyObject_GetAttrString(*it, "__name__"));
        if (!PyUnicode_Check(own.get())) continue;
        int equal = PyUnicode_Compare(own.get(), name);
        if (equal == -1 && PyErr_Occurred()) throw py::ErrorAlreadySet{};
        if (equal == 0) return find_open_alias(*it);
    }
    return std::nullopt;
}

size_t open_alias_count() {
    if (t_aliases.life != StackLife::Alive) return 0;
    AliasBorrow b;
    return b.entries().size();
}

SchemaNode compile_type_alias(BuildState& state, PyObject* alias) {
    if (auto open = find_open_alias(alias)) return SchemaNode::placeholder(*open);
    for (const auto& [known, index] : state.alias_definitions)
        if (known.get() == alias) return SchemaNode::back_edge(index);

    uint64_t id = ir::next_placeholder_id();
    uint64_t before = state.definitions.size();
    SchemaNode compiled;
    bool used;
    {
        AliasScope scope(alias, id);
        py::Ref value = py::Ref::check(PyObject_GetAttrString(alias, "__value__"));
        compiled = compile_spec(state, value.get());
        used = scope.pop();
    }
    if (!used) return compiled;

    ir::Definitions& defs = state.definitions;
    uint64_t n = defs.size();
    bool inner_names_this = false;
    for (uint64_t i = before; i < n; ++i)
        if (holds_placeholder(defs[i], id)) {
            inner_names_this = true;
            break;
        }
    if (inner_names_this)
        for (uint64_t i = before; i < n; ++i) defs[i] = ir::substitute_placeholder(defs[i], id, n);

    SchemaNode body = ir::substitute_placeholder(compiled, id, n);
    if (has_unguarded_reference(body, n, defs, n)) {
        PyErr_SetString(PyExc_ValueError, NOT_CONTRACTIVE);
        throw py::ErrorAlreadySet{};
    }
    uint64_t index = n;
    if (auto m = inner_names_this ? std::nullopt : equal_definition(compiled, id, defs, n))
        index = *m;
    else
        defs.push_back(std::move(body));
    // Only a definition with no placeholder of an enclosing alias left in it is final.
    if (open_alias_count() == 0)
        state.alias_definitions.emplace_back(py::Ref::borrow(alias), index);
    return SchemaNode::back_edge(index);
}

}  // namespace kestrune::compile
