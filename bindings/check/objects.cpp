// Class instances, objects with attributes and literal constants in the membership walk.
//
// These three checks ask Python itself: `isinstance` (so a metaclass `__instancecheck__` takes
// part), attribute reads with `getattr` semantics, and `==` with the value as left operand. A
// JSON value is turned into the Python object it parses to first. Python exceptions follow the
// walk's rule: a fatal one, or a signal handler's, is kept for the entry to re-raise and stops
// the walk (`stops_walk`), any other makes the one test answer no (for an attribute: missing).
//
// Literals demand the constant's exact type before comparing, so `True` is not the literal 1,
// `1.0` is not the literal 1 and a `str` subclass instance is not a `str` literal; for the
// builtin types whose equality is reflexive the identity of value and constant answers
// without a comparison.
#include "bindings/check/checks.h"
#include "bindings/check/precompute.h"
#include "bindings/check/schema_facts.h"
#include "bindings/render/quote.h"
#include "bindings/render/value_text.h"
#include "core/util/fault.h"

namespace kestrune {

using ir::RecordField;
using ir::SchemaNode;

namespace {

// The value as a Python object: the object itself, or the conversion of a JSON value held in
// `holder`. nullptr with a Python error set when the conversion fails.
template <class V>
PyObject* python_of(V value, py::Ref& holder) {
    if constexpr (V::is_python) {
        return value.object();
    } else {
        holder = py::Ref::steal(value.new_python());
        return holder.get();
    }
}

PyObject* pooled(const WalkContext& ctx, uint64_t index, const char* what) {
    if (index >= ctx.shared.pool.size())
        internal_fault(std::string("the membership walk met ") + what +
                       " whose pool index lies outside the pool");
    return ctx.shared.pool[index];
}

[[gnu::cold, gnu::noinline]] void push_missing_attribute(WalkContext& ctx,
                                                         const RecordField& attribute) {
    std::string expected = "attribute ";
    append_quoted(expected, attribute.key_view());
    violation_at_child(ctx, PathSegment::of_text(attribute.key), ViolationCode::MissingAttribute,
                       std::move(expected), "missing");
}

// Whether `cls` tests instances with `type`'s own `__instancecheck__`: a class made by `type`
// itself, or by a metaclass that does not define its own (every Enum class). That is a fact of
// the metaclass, which may gain an `__instancecheck__` or be replaced by another (a class's
// `__class__` can be set), so it is kept for the metaclass in its present state. Asked once per
// metaclass, state and walk; reading the metaclass's attribute runs no code of the user's.
inline bool plain_instance_test(PyObject* cls, WalkShared& shared) {
    if (PyType_CheckExact(cls)) return true;
    if (!PyType_Check(cls)) return false;
    PyTypeObject* metaclass = Py_TYPE(cls);
    return type_fact(shared, metaclass, TypeFact::PLAIN_INSTANCE_TEST, plain_instance_metaclass);
}

// The class attribute `name` of `type`, looked up along its method resolution order as the
// generic attribute lookup does (borrowed, or null; an error reads as `error`); `object` itself
// is passed over where `below_object`.
PyObject* class_attribute(PyTypeObject* type, PyObject* name, bool below_object, bool& error) {
    PyObject* mro = type->tp_mro;
    error = !mro || !PyTuple_Check(mro);
    for (Py_ssize_t i = 0; !error && i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (below_object && base == &PyBaseObject_Type) continue;
#if PY_VERSION_HEX >= 0x030C0000
        py::Ref dict = py::Ref::steal(PyType_GetDict(base));
#else
        py::Ref dict = py::Ref::borrow(base->tp_dict);
#endif
        if (PyObject* found = dict ? PyDict_GetItemWithError(dict.get(), name) : nullptr)
            return found;
        error = !dict || PyErr_Occurred();
    }
    if (error) PyErr_Clear();
    return nullptr;
}

// Whether reading `__class__` of a value of this type runs only the interpreter's own code and
// gives the type itself: the generic attribute lookup, with no class of the type's but `object`
// defining `__class__`. Then a plain class test of such a value is decided by its type alone.
bool own_class(PyTypeObject* type, WalkShared& shared) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    return type_fact(shared, type, TypeFact::OWN_CLASS, [](PyTypeObject* checked) {
        static PyObject* const name = PyUnicode_InternFromString("__class__");
        if (!name) return false;
        bool error = false;
        return !class_attribute(checked, name, true, error) && !error;
    });
}

// Whether the generic lookup of `name` on an instance of `type` runs only the interpreter's own
// code: it finds no class attribute of that name with a `__get__` of its own (a property, say)
// other than a slot's, so it reads the instance's own dict or slot, or a plain class attribute.
// A class attribute of a class that could still gain a `__get__`, or be given another class,
// without `type` changing (a mutable class of the user's, or a module, whose `__class__` can be
// set) is not plain: it is read as user code would be.
[[gnu::noinline]] bool reads_plainly(PyTypeObject* type, PyObject* name) {
    bool error = false;
    PyObject* found = class_attribute(type, name, false, error);
    if (error) return false;
    if (!found || Py_IS_TYPE(found, &PyMemberDescr_Type)) return true;
    PyTypeObject* kind = Py_TYPE(found);
    return !kind->tp_descr_get && (kind->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) &&
           !PyModule_Check(found);
}

// Whether reading the attribute `name` of an instance of `type` (whose tag is `tag`) runs only
// the interpreter's own code (above). Asked once per type, state and name in a walk, for a name
// the tables hold (one made on the spot may be freed, and its address given to another name).
inline bool plain_read(PyTypeObject* type, unsigned int tag, PyObject* name, bool held,
                       WalkShared& shared) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (tag == 0 || !held) return reads_plainly(type, name);
    WalkShared::PlainRead key{reinterpret_cast<uintptr_t>(type), reinterpret_cast<uintptr_t>(name),
                              tag};
    auto same = [&](const WalkShared::PlainRead& s) {
        return s.type == key.type && s.name == key.name;
    };
    if (const WalkShared::PlainRead* kept = shared.plain_reads.find(key.hash(), same);
        kept && kept->tag == tag)
        return kept->plain;
    key.plain = reads_plainly(type, name);
    *shared.plain_reads.place(key.hash(), same).first = key;
    return key.plain;
}

// Whether `type` reads every attribute of `names` (the tables') plainly, kept as the answer for
// the attribute list `list` and that type in its present state.
[[gnu::noinline]] bool learn_plain_reads(uintptr_t list, PyTypeObject* type,
                                         const std::vector<py::Ref>& names, WalkShared& shared) {
    const unsigned int tag = py::assigned_version_tag(type);
    bool plain = true;
    for (const py::Ref& name : names)
        plain = plain && plain_read(type, tag, name.get(), true, shared);
    if (tag != 0) {
        shared.last_attributes = {list, &names, tag, plain};
        shared.learnt_attributes[shared.next_learnt] = shared.last_attributes;
        shared.next_learnt = (shared.next_learnt + 1) % shared.learnt_attributes.size();
    }
    return plain;
}

// getattr(obj, name) where it runs no code of the user's: null for a read that raised an
// ordinary exception, and after a fatal one, which stops the walk.
inline py::Ref plain_attribute(PyObject* obj, PyObject* name, WalkShared& shared) {
    py::Ref read = py::Ref::steal(PyObject_GetAttr(obj, name));
    if (!read) fold_current_error(shared);
    return read;
}

// getattr(obj, name) as `plain_attribute` answers it, once per object and name in a walk where a
// retry can reach the object (names are interned, so one text is one name). A read that runs no
// code of the user's is simply made.
[[gnu::noinline]] py::Ref read_attribute(PyObject* obj, uintptr_t subject, bool keep,
                                         PyObject* name, bool plain, WalkShared& shared) {
    if (plain) return plain_attribute(obj, name, shared);
    if (KnownCall known; shared.known_call(CallKind::Attribute, subject, name, known))
        return py::Ref::borrow(known.object);
    user_code_may_run(shared);
    py::Ref read = py::Ref::steal(PyObject_GetAttr(obj, name));
    if (!read) {
        if (stops_walk(shared)) {
            stash_fatal_error(shared);
            return {};
        }
        PyErr_Clear();
    }
    if (shared.remembers_calls()) {
        CallMemo& calls = shared.call_memo();
        calls.keep(name);
        calls.store(CallKind::Attribute, subject, reinterpret_cast<uintptr_t>(name), 0, keep,
                    read ? 1 : -1, read);
    }
    return read;
}

// Whether the value's class was found to read every attribute of an object node plainly: the
// class, its tag, and the count of calls into user code when it was last looked at (NONE: it
// does not read plainly). The check of an attribute before another may run code that changes the
// class, or gives the value another: the class is looked at again after such a call.
struct PlainClass {
    static constexpr uint64_t NONE = UINT64_MAX;
    PyTypeObject* type;
    unsigned int tag;
    uint64_t since;
};

// getattr(obj, name) where user code may have run since the class was found to read plainly,
// or where it does not (read_attribute).
[[gnu::noinline]] py::Ref any_attribute(PyObject* obj, uintptr_t subject, bool keep, PyObject* name,
                                        bool held, PlainClass& plain, WalkShared& shared) {
    if (plain.since != PlainClass::NONE) {
        const bool same = Py_TYPE(obj) == plain.type && plain.tag != 0 &&
                          py::version_tag(plain.type) == plain.tag;
        plain.since = same ? shared.user_calls : PlainClass::NONE;
        if (same) return plain_attribute(obj, name, shared);
    }
    PyTypeObject* type = Py_TYPE(obj);
    return read_attribute(obj, subject, keep, name,
                          plain_read(type, py::assigned_version_tag(type), name, held, shared),
                          shared);
}

// isinstance(obj, cls) where it may run user code: once per value and class where a retry can
// reach the value (remembered_call). Out of line, so that the checks that run no user code keep
// a small frame.
[[gnu::noinline]] bool instance_call(PyObject* obj, uintptr_t subject, bool keep, PyObject* cls,
                                     WalkShared& shared) {
    return remembered_call(shared, CallKind::Instance, subject, cls, 0, keep ? obj : nullptr,
                           [&] { return PyObject_IsInstance(obj, cls); }) > 0;
}

}  // namespace

template <class V>
bool check_instance(const SchemaNode& node, V value, WalkContext& ctx) {
    PyObject* cls = pooled(ctx, node.word, "a class");
    py::Ref holder;
    PyObject* obj = python_of(value, holder);
    bool member;
    if (!obj) {
        member = fold_call_result(-1, ctx.shared);
    } else if (plain_instance_test(cls, ctx.shared) &&
               (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls)) ||
                of_builtin_type(obj) || own_class(Py_TYPE(obj), ctx.shared))) {
        // `type`'s own test: a subclass test of the value's type, and only where that fails the
        // value's `__class__`, which for these values is its type. No code of the user's runs.
        member = PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls));
    } else {
        // A metaclass `__instancecheck__`, or a value's own `__class__`.
        member = instance_call(obj, value.identity(), V::is_python, cls, ctx.shared);
    }
    if (!member && ctx.collecting())
        push_violation(ctx, ViolationCode::InstanceType, counted_class_name(cls, ctx.shared),
                       value);
    return member;
}

template <class V>
bool check_literal(const SchemaNode& node, V value, WalkContext& ctx) {
    PyObject* constant = pooled(ctx, node.word, "a literal");
    if constexpr (!V::is_python) {
        // Read on the tree where that decides; the violation, if any, wants the Python object.
        Shortcut answer = json_literal_shortcut(node, value, ctx.shared.pool);
        if (answer == Shortcut::Admitted) return true;
        if (answer == Shortcut::Refused && ctx.boolean()) return false;
    }
    py::Ref holder;
    PyObject* obj = python_of(value, holder);
    bool member = false;
    if (!obj) {
        fold_current_error(ctx.shared);
    } else if (Py_TYPE(obj) == Py_TYPE(constant)) {
        if (obj == constant && reflexive_type(Py_TYPE(obj))) {
            member = true;
        } else {
            auto equal = [&] {
                py::Ref eq = py::Ref::steal(PyObject_RichCompare(obj, constant, Py_EQ));
                return eq ? PyObject_IsTrue(eq.get()) : -1;
            };
            if (builtin_equality(Py_TYPE(obj)))
                member = fold_call_result(equal(), ctx.shared);
            else
                member = remembered_call(ctx.shared, CallKind::Equal, value.identity(), constant, 0,
                                         V::is_python ? obj : nullptr, equal) > 0;
        }
    }
    if (!member && ctx.collecting())
        push_violation(ctx, ViolationCode::LiteralError,
                       "the literal " + constant_text(constant, ctx.shared), value);
    return member;
}

template <class V>
bool check_object(const SchemaNode& node, V value, WalkContext& ctx) {
    std::span<const RecordField> attributes = node.attributes();
    py::Ref holder;
    PyObject* obj = python_of(value, holder);
    if (!obj) {
        fold_current_error(ctx.shared);
        return false;
    }
    if (attributes.empty()) return true;
    // Whether the value's class reads every attribute plainly, known per attribute list and
    // class in its present state, with the list's names (a type without a tag meets none). Names
    // made on the spot are asked one by one.
    WalkShared& shared = ctx.shared;
    const uintptr_t list = SchemaNode::ident(node.a);
    PyTypeObject* const type = Py_TYPE(obj);
    unsigned int tag = py::version_tag(type);
    const std::vector<py::Ref>* names = nullptr;
    bool all_plain = false;
    if (shared.last_attributes.list != list || shared.last_attributes.tag != tag) [[unlikely]] {
        for (const WalkShared::PlainAttributes& learnt : shared.learnt_attributes)
            if (learnt.list == list && learnt.tag == tag) shared.last_attributes = learnt;
    }
    if (shared.last_attributes.list == list && shared.last_attributes.tag == tag) [[likely]] {
        names = shared.last_attributes.names;
        all_plain = shared.last_attributes.plain;
    } else {
        names = shared.lookups ? shared.lookups->attributes(list) : nullptr;
        if (names && names->size() == attributes.size()) {
            all_plain = learn_plain_reads(list, type, *names, shared);
            tag = py::version_tag(type);
        }
    }
    bool all = true;
    PlainClass plain{type, tag, all_plain ? shared.user_calls : PlainClass::NONE};
    for (size_t i = 0; i < attributes.size(); ++i) {
        if (ctx.stopped()) return false;
        const RecordField& attribute = attributes[i];
        py::Ref fresh;
        PyObject* name;
        if (names && i < names->size()) {
            name = (*names)[i].get();
        } else {
            PyObject* made =
                PyUnicode_FromStringAndSize(attribute.key.data(), attribute.key.size());
            if (made) PyUnicode_InternInPlace(&made);
            fresh = py::Ref::steal(made);
            if (!fresh) {
                fold_current_error(ctx.shared);
                return false;
            }
            name = fresh.get();
        }
        py::Ref read;
        if (shared.user_calls == plain.since) [[likely]]
            read = plain_attribute(obj, name, shared);
        else
            read = any_attribute(obj, value.identity(), V::is_python, name, !fresh, plain, shared);
        if (ctx.stopped()) return false;
        if (!read) {
            // Any failure but a fatal one reads as a missing attribute.
            if (attribute.required != 1) continue;
            if (ctx.boolean()) return false;
            push_missing_attribute(ctx, attribute);
            all = false;
            if (ctx.mode == CheckMode::FailFast) return false;
            continue;
        }
        // A value read plainly is held by the object and by `read`; one that code of the user's
        // handed over (a property's) may be made afresh for each read, or kept by the memory of
        // calls, and is not weighed.
        const Py_ssize_t holds = all_plain && V::is_python ? 2 : PY_SSIZE_T_MAX;
        const bool ok =
            ctx.boolean()
                ? check_child(attribute.value, PyValue{read.get()}, holds, ctx)
                : check_under(
                      ctx, [&] { return PathSegment::of_text(attribute.key); },
                      [&] { return check_child(attribute.value, PyValue{read.get()}, holds, ctx); });
        if (!ok) {
            all = false;
            if (ctx.mode != CheckMode::Collect) return false;
        }
    }
    return all;
}

KESTRUNE_INSTANTIATE_CHECK(check_instance)
KESTRUNE_INSTANTIATE_CHECK(check_literal)
KESTRUNE_INSTANTIATE_CHECK(check_object)

}  // namespace kestrune
