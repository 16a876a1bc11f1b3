// The spec dispatcher: recognises what a Python object offered as a schema is, in a fixed order,
// and hands it to the part of the compiler that builds its node.
//
// Order is part of the meaning. `typing.Any` is tested before classes (on Pythons where it is a
// class it must still read as Any); classes before `Annotated` and generic forms (a class never
// has an origin worth reading); a `str` at top level is a literal, while a `str` used as a type
// argument is a forward reference. Built-in scalars, lists and dicts cannot have `__metadata__`,
// an origin or `__supertype__`, and cannot be type aliases, so their exact types skip those
// Python-level probes; the common alias forms (`list[int]`, `int | str`, `Optional[int]`) read
// their origin and arguments directly where typing's own functions would answer the same;
// every other object takes the probes in order.
//
// Two bounds keep a compile finite. The thread's nesting counter refuses the 130th active
// `compile_spec` call (a class whose fields name the class itself recurses without end). And
// every build, a relation's operand as much as a validator's schema, measures each compiled
// composite node written out (shared subtrees once per occurrence), memoised per shared
// allocation so the measuring is linear in what is stored; a spec past the node bound is
// refused there rather than after an exponential compile (`S = tuple[S, S]` nested forty
// times). The compile walks Python objects without running Python code for the common forms,
// so the interpreter never gets to run a signal handler on its own; every few thousand
// `compile_spec` calls the pending signals are looked at, and a handler's exception ends the
// compile. A single spec can cost far more than a few thousand calls do (a pattern's automaton
// takes milliseconds to build), so such work counts on the same poll: a pattern looks before its
// automaton is built and while it is (`compile_interrupt_poll`). Each build counts on a poll of
// its own (`BuildState::poll`): the Python code a compile runs may build another validator, and
// an interrupt that stops the inner build and is caught in that code must leave the outer one
// polling as before. Besides, every call keeps the thread's stack floor
// (`BuildState::stack_floor`): a small thread stack ends well before 129 levels.
#include <cstring>
#include <utility>

#include "bindings/compile/aliases.h"
#include "bindings/compile/annotated.h"
#include "bindings/compile/spec.h"
#include "bindings/render/value_text.h"
#include "core/ir/interner.h"
#include "core/ir/normal_form.h"
#include "core/ir/remap.h"
#include "core/util/fault.h"
#include "core/util/interrupt.h"
#include "core/util/pointer_map.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

namespace compile {

void raise(PyObject* exc, const std::string& message) {
    PyErr_SetString(exc, message.c_str());
    throw py::ErrorAlreadySet{};
}

void raise_forward_reference(PyObject* obj) {
    not_implemented(
        safe_repr(obj) +
        " is a forward reference, and a schema is built from the types themselves: resolve the "
        "annotation first with typing.get_type_hints(..., include_extras=True), or write the type "
        "rather than its name");
}

bool is_forward_ref(PyObject* obj) {
    const TypingNames& names = typing_names();
    if (!names.forward_ref) return false;
    return py::check_status(PyObject_IsInstance(obj, names.forward_ref.get())) == 1;
}

bool is_ellipsis(PyObject* obj) { return obj == Py_Ellipsis; }

bool is_subclass(PyObject* cls, PyObject* base) {
    return py::check_status(PyObject_IsSubclass(cls, base)) == 1;
}

py::Ref get_origin(PyObject* spec) {
    return py::Ref::check(PyObject_CallOneArg(typing_names().get_origin.get(), spec));
}

py::Ref get_args(PyObject* spec) {
    py::Ref args = py::Ref::check(PyObject_CallOneArg(typing_names().get_args.get(), spec));
    if (!PyTuple_Check(args.get())) {
        PyErr_Format(PyExc_TypeError, "typing.get_args answered %.200s where a tuple was expected",
                     Py_TYPE(args.get())->tp_name);
        throw py::ErrorAlreadySet{};
    }
    return args;
}

std::string_view record_key_text(PyObject* str) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(str, &size);
    if (!text) {
        PyErr_Clear();
        raise(PyExc_ValueError,
              "a record key must be valid Unicode; a field name cannot contain a lone surrogate");
    }
    return {text, static_cast<size_t>(size)};
}

ir::KeyText key_text_of(std::string_view text) {
    // Direct-mapped by content: the keys of a class or literal compiled again on this thread
    // reuse their texts, so the interned field lists hit by pointer.
    static thread_local ir::KeyText recent[256];
    MulRotHash h;
    h.add(hash_bytes_word(text.data(), text.size()));
    ir::KeyText& slot = recent[h.finish() & 255];
    if (slot && slot.size() == text.size() &&
        std::memcmp(slot.data(), text.data(), text.size()) == 0)
        return slot;
    slot = ir::make_key_text(text);
    return slot;
}

bool has_narrowing(const SchemaNode& node) {
    // Unions, intersections and complements may nest as deep as the key schema: the nodes to
    // look at wait on an explicit stack rather than the thread's.
    std::vector<const SchemaNode*> pending{&node};
    while (!pending.empty()) {
        const SchemaNode& n = *pending.back();
        pending.pop_back();
        switch (n.kind) {
            case NodeKind::Refinement:
                if (!n.constraints().empty()) return true;
                break;
            case NodeKind::Union:
            case NodeKind::Intersection:
                for (const SchemaNode& m : n.member_nodes()) pending.push_back(&m);
                break;
            case NodeKind::Complement:
                pending.push_back(&n.inner());
                break;
            default:
                break;
        }
    }
    return false;
}

void check_map_key_schema(const SchemaNode& key, PyObject* key_spec) {
    if (!has_narrowing(key)) return;
    not_implemented(safe_repr(key_spec) +
                    " narrows the keys it governs, and a map key must be a key type or a Literal: "
                    "write dict[str, "
                    "V] to key every string, or dict[Literal[\"a\"], V] (or {\"a\": V}) to key "
                    "one. To constrain "
                    "the keys themselves, check them beside the mapping rather than inside it");
}

namespace {

constexpr uint32_t MAX_COMPILE_DEPTH = 129;

thread_local uint32_t compile_nesting = 0;
// The poll of the build whose `compile_spec` call is innermost on this thread, for the work
// below a spec that cannot see its build (a pattern's automaton); null outside every compile.
thread_local InterruptPoll* active_poll = nullptr;

// The written-out size of compiled nodes, memoised per shared allocation. The memo holds a
// strong reference to every allocation it measured, so an address is never reused for another
// allocation while its size is remembered; it is emptied when the thread's outermost compile
// ends. Sizes are a property of the allocation alone, so nested builds may share the memo.
class SizeMemo {
public:
    ~SizeMemo() { clear(); }

    // An embedded validator's tree is new to the memo and as deep as it is; the measuring keeps
    // its own stack of allocations rather than the thread's.
    uint64_t node(const SchemaNode& n) {
        uint64_t size = ir::node_weight(n);
        if (n.kind > NodeKind::Placeholder) return size;
        for (ir::SharedHeader* h : {n.a, n.b})
            if (h) size = add(size, allocation(h));
        return size;
    }

    void clear() {
        for (ir::SharedHeader* h : held_) ir::shared_release(h);
        held_.clear();
        sizes_ = PointerMap<uint64_t>();
    }

private:
    static uint64_t add(uint64_t a, uint64_t b) {
        uint64_t s = a + b;
        return s < a ? UINT64_MAX : s;
    }

    // Calls `each` on every node an allocation holds (node lists, field values, clause keys
    // and values); constraint lists and texts hold none.
    template <class Each>
    static void nodes_of(ir::SharedHeader* h, Each each) {
        switch (h->type) {
            case ir::SharedType::Node:
            case ir::SharedType::NodeList: {
                auto* nodes = static_cast<const SchemaNode*>(h->data());
                for (uint32_t i = 0; i < h->count; ++i) each(nodes[i]);
                break;
            }
            case ir::SharedType::FieldList: {
                auto* fields = static_cast<const ir::RecordField*>(h->data());
                for (uint32_t i = 0; i < h->count; ++i) each(fields[i].value);
                break;
            }
            case ir::SharedType::ClauseList: {
                auto* clauses = static_cast<const ir::RecordClause*>(h->data());
                for (uint32_t i = 0; i < h->count; ++i) {
                    each(clauses[i].key);
                    each(clauses[i].value);
                }
                break;
            }
            default:
                break;
        }
    }

    bool known(ir::SharedHeader* h) { return sizes_.find(SchemaNode::ident(h)) != nullptr; }

    // The written-out size of an allocation, its unmeasured ones below measured first, after
    // their children, from an explicit stack.
    uint64_t allocation(ir::SharedHeader* root) {
        if (uint64_t* size = sizes_.find(SchemaNode::ident(root))) return *size;
        std::vector<std::pair<ir::SharedHeader*, bool>>& pending = pending_;
        pending.assign(1, {root, false});
        while (!pending.empty()) {
            auto [h, expanded] = pending.back();
            if (known(h)) {
                pending.pop_back();
                continue;
            }
            if (!expanded) {
                pending.back().second = true;
                nodes_of(h, [&](const SchemaNode& m) {
                    if (m.kind > NodeKind::Placeholder) return;
                    for (ir::SharedHeader* child : {m.a, m.b})
                        if (child && !known(child)) pending.emplace_back(child, false);
                });
                continue;
            }
            pending.pop_back();
            uint64_t size = 0;
            nodes_of(h, [&](const SchemaNode& m) { size = add(size, node(m)); });
            ir::shared_retain(h);
            held_.push_back(h);
            sizes_.insert(SchemaNode::ident(h), size);
        }
        return *sizes_.find(SchemaNode::ident(root));
    }

    PointerMap<uint64_t> sizes_;
    std::vector<ir::SharedHeader*> held_;
    // The allocations still to measure, kept between calls for its storage; `allocation` is
    // not reentrant (`node` asks it only about allocations already measured).
    std::vector<std::pair<ir::SharedHeader*, bool>> pending_;
};

thread_local SizeMemo size_memo;

class NestingScope {
public:
    NestingScope() {
        if (compile_nesting + 1 > MAX_COMPILE_DEPTH)
            not_implemented(
                "schema nesting is too deep to compile: the frontend descended " +
                std::to_string(MAX_COMPILE_DEPTH) +
                " levels without reaching a leaf. A class whose own type appears in its fields is "
                "recursive and never bottoms out; write it with recursive(...), which ties the "
                "fixpoint "
                "explicitly.");
        ++compile_nesting;
    }
    ~NestingScope() {
        if (--compile_nesting == 0) size_memo.clear();
    }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;
};

// Makes a build's poll the thread's active one for one `compile_spec` call and puts back the
// one it found, so that once a nested build ends, however it ends, the patterns of the build
// around it count on that build's poll again.
class ActivePollScope {
public:
    explicit ActivePollScope(InterruptPoll& poll) : saved_(std::exchange(active_poll, &poll)) {}
    ~ActivePollScope() { active_poll = saved_; }
    ActivePollScope(const ActivePollScope&) = delete;
    ActivePollScope& operator=(const ActivePollScope&) = delete;

private:
    InterruptPoll* saved_;
};

bool is_composite(NodeKind kind) {
    return kind >= NodeKind::Sequence && kind <= NodeKind::Refinement;
}

SchemaNode literal_of(BuildState& state, PyObject* value) {
    return SchemaNode::literal(intern_constant(state.context, value));
}

bool is_builtin_container(PyObject* cls) {
    return cls == reinterpret_cast<PyObject*>(&PyList_Type) ||
           cls == reinterpret_cast<PyObject*>(&PyDict_Type) ||
           cls == reinterpret_cast<PyObject*>(&PySet_Type) ||
           cls == reinterpret_cast<PyObject*>(&PyFrozenSet_Type) ||
           cls == reinterpret_cast<PyObject*>(&PyTuple_Type);
}

// The origin and arguments of the common alias forms read straight from the alias, where that
// is exactly what typing.get_origin and typing.get_args would answer and the alias can carry
// no `__metadata__`: `list[int]` and the other builtin containers, `int | str`, `List[int]`,
// `Optional[int]`, `Literal[1]` (a Callable origin is excluded: get_args regroups its
// arguments). Answers false, touching nothing, for every other spec.
bool read_plain_alias(PyObject* spec, py::Ref& origin, py::Ref& args) {
    const PlainAliasTypes& plain = plain_alias_types();
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(spec));
    const SpecNames& sn = spec_names();
    if (type == plain.union_type.get()) {
        origin = plain.union_type;
    } else if (type == plain.generic_alias.get()) {
        origin = py::Ref::check(PyObject_GetAttr(spec, sn.origin.get()));
        // Other origins could answer `__metadata__` through the alias's attribute forwarding.
        if (!is_builtin_container(origin.get())) return false;
    } else if (type == plain.typing_generic_alias.get() || type == plain.typing_union_alias.get() ||
               type == plain.typing_literal_alias.get()) {
        origin = py::Ref::check(PyObject_GetAttr(spec, sn.origin.get()));
        if (origin.get() == typing_names().callable.get()) return false;
    } else {
        return false;
    }
    args = py::Ref::check(PyObject_GetAttr(spec, sn.args.get()));
    return PyTuple_Check(args.get());
}

// An instance of `typing.TypeAliasType`, or of `typing_extensions.TypeAliasType` where that is a
// class of its own.
bool is_type_alias(PyObject* spec, const TypingNames& names) {
    if (names.type_alias_type &&
        py::check_status(PyObject_IsInstance(spec, names.type_alias_type.get())))
        return true;
    const ExtensionNames* extension = extension_names();
    if (!extension) return false;
    const py::Ref& cls = extension->forms[static_cast<size_t>(TypingForm::TypeAliasType)];
    return cls && PyType_Check(cls.get()) && py::check_status(PyObject_IsInstance(spec, cls.get()));
}

[[noreturn]] void refuse_typing_construct(PyObject* spec) {
    not_implemented(safe_repr(spec) +
                    " is a typing construct, not a value: a type variable, ParamSpec, "
                    "TypeVarTuple, or special form "
                    "(such as Final or ClassVar) cannot be a schema; use a concrete type");
}

SchemaNode dispatch(BuildState& state, PyObject* spec) {
    if (spec == Py_None) return SchemaNode::leaf(NodeKind::None);
    const TypingNames& names = typing_names();
    if (spec == names.any.get()) return SchemaNode::any_written();
    if ((names.never && spec == names.never.get()) ||
        (names.no_return && spec == names.no_return.get()))
        return SchemaNode::nothing();
    if (PyType_Check(spec)) return compile_class(state, spec);

    PyTypeObject* type = Py_TYPE(spec);
    // Exact built-in scalars and containers answer every probe below with "no".
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type ||
        type == &PyFloat_Type || type == &PyBytes_Type)
        return literal_of(state, spec);
    if (type == &PyList_Type) return compile_list_literal(state, spec);
    if (type == &PyDict_Type) return compile_dict_literal(state, spec);
    PyTypeObject* validator_class = validator_type();
    if (!validator_class) throw py::ErrorAlreadySet{};
    if (type == validator_class)
        return embed_validator(state, as_validator(spec));  // the class admits no subclass
    if (type == &PyTuple_Type || type == &PySet_Type || type == &PyFrozenSet_Type) {
        // Fall through to the refusals below without probing attributes.
    } else {
        py::Ref plain_origin, plain_args;
        if (read_plain_alias(spec, plain_origin, plain_args))
            return compile_generic(state, spec, plain_origin.get(), plain_args.get());
        const SpecNames& sn = spec_names();
        py::Ref metadata;
        if (lookup_optional(spec, sn.metadata.get(), metadata)) {
            py::Ref origin = py::Ref::check(PyObject_GetAttr(spec, sn.origin.get()));
            if (!PyTuple_Check(metadata.get())) {
                PyErr_Format(PyExc_TypeError,
                             "the __metadata__ of an Annotated form must be a tuple, not %.200s",
                             Py_TYPE(metadata.get())->tp_name);
                throw py::ErrorAlreadySet{};
            }
            return compile_annotated(state, origin.get(), metadata.get());
        }
        py::Ref origin = get_origin(spec);
        if (origin.get() != Py_None) {
            py::Ref args = get_args(spec);
            if (has_attribute(spec, sn.args.get()) || !PyType_Check(origin.get()))
                return compile_generic(state, spec, origin.get(), args.get());
            return compile_class(state, origin.get());
        }
        if (is_type_alias(spec, names)) return compile_type_alias(state, spec);
        py::Ref supertype;
        if (lookup_optional(spec, sn.supertype.get(), supertype))
            return compile_spec(state, supertype.get());
    }

    if (PyList_Check(spec)) return compile_list_literal(state, spec);
    if (PyTuple_Check(spec))
        not_implemented(
            "a tuple literal is not a schema; write a fixed-length tuple as tuple[A, B] (the list "
            "literal [A, B] "
            "is the fixed-length list)");
    if (PyObject_TypeCheck(spec, &PySet_Type))
        not_implemented("a set literal is not a schema; write a set as set[T]");
    if (PyObject_TypeCheck(spec, &PyFrozenSet_Type))
        not_implemented("a frozen set literal is not a schema; write a frozen set as frozenset[T]");
    if (names.frozendict && py::check_status(PyObject_IsInstance(spec, names.frozendict.get())))
        not_implemented(
            "a frozen dict literal is not a schema; write a record as a dict literal {\"key\": T}, "
            "or a mapping as "
            "dict[K, V]");
    if (PyDict_Check(spec)) return compile_dict_literal(state, spec);
    if (PyObject_TypeCheck(spec, validator_class))
        return embed_validator(state, as_validator(spec));
    if (is_forward_ref(spec)) raise_forward_reference(spec);
    const ExtensionNames* extension = extension_names();
    if (extension) {
        // `typing_extensions`'s own spelling of Any, Never and NoReturn, where it has one.
        if (is_extension_form(spec, TypingForm::Any)) return SchemaNode::any_written();
        if (is_extension_form(spec, TypingForm::Never) ||
            is_extension_form(spec, TypingForm::NoReturn))
            return SchemaNode::nothing();
    }
    for (const py::Ref& kind : names.typevar_kinds)
        if (py::check_status(PyObject_IsInstance(spec, kind.get()))) refuse_typing_construct(spec);
    if (extension)
        for (const py::Ref& kind : extension->typevar_kinds)
            if (py::check_status(PyObject_IsInstance(spec, kind.get())))
                refuse_typing_construct(spec);
    return literal_of(state, spec);
}

}  // namespace

InterruptPoll& compile_interrupt_poll() {
    if (!active_poll) internal_fault("a compile's interrupt poll was asked for outside a compile");
    return *active_poll;
}

}  // namespace compile

SchemaNode compile_spec(BuildState& state, PyObject* spec) {
    // The hook sets the handler's exception when it answers true. The poll stays stopped once a
    // handler has raised, and is dropped with the build.
    compile::ActivePollScope active(state.poll);
    if (state.poll.step()) throw py::ErrorAlreadySet{};
    state.stack_floor.check();
    compile::NestingScope scope;
    SchemaNode node = compile::dispatch(state, spec);
    // An embedded validator passed the bound when it was finished: it is measured only as part
    // of what holds it.
    if (compile::is_composite(node.kind) && !is_validator(spec)) {
        uint64_t size = compile::size_memo.node(node);
        if (size > ir::MAX_SCHEMA_NODES)
            compile::raise(PyExc_ValueError, ir::node_bound_message(size));
    }
    return node;
}

SchemaNode compile_type_argument(BuildState& state, PyObject* arg) {
    bool text = PyUnicode_Check(arg);
    if (text || compile::is_forward_ref(arg)) {
        // Inside a type alias's value, its own name stands for the alias.
        py::Ref name = text ? py::Ref::borrow(arg)
                            : py::Ref::check(PyObject_GetAttrString(arg, "__forward_arg__"));
        if (PyUnicode_Check(name.get()))
            if (auto open = compile::find_open_alias_named(name.get()))
                return SchemaNode::placeholder(*open);
        compile::raise_forward_reference(arg);
    }
    return compile_spec(state, arg);
}

py::Ref build_validator(PyObject* schema) {
    BuildState state;
    SchemaNode root = compile_spec(state, schema);
    return finish_and_wrap(std::move(root), std::move(state.context.pool),
                           std::move(state.definitions));
}

py::Ref join_with_operand(ValidatorObject* v, PyObject* other, bool validator_first) {
    BuildState state;
    state.context = index_constant_pool(v->payload.pool);
    state.definitions = v->payload.definitions;
    SchemaNode compiled = compile_spec(state, other);
    std::vector<SchemaNode> members;
    members.reserve(2);
    if (validator_first) {
        members.push_back(v->payload.root);
        members.push_back(std::move(compiled));
    } else {
        members.push_back(std::move(compiled));
        members.push_back(v->payload.root);
    }
    SchemaNode root = ir::join_nodes(std::move(members), state.definitions);
    return finish_and_wrap(std::move(root), std::move(state.context.pool),
                           std::move(state.definitions));
}

}  // namespace kestrune
