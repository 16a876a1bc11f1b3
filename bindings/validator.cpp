// The Validator class: construction, copying, hash, equality, `|`, repr, traversal and the
// refusal to pickle. Membership, relation and rewrite methods live beside their subsystems.
#include "bindings/validator.h"

#include <structmember.h>

#include <cstring>
#include <vector>

#include "bindings/compile/compile.h"
#include "bindings/py/args.h"
#include "bindings/py/entry.h"
#include "bindings/render/render.h"
#include "core/util/fault.h"
#include "core/util/stack.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

// ---------------------------------------------------------------------------------------------
// Construction

py::Ref make_validator(ValidatorPayload&& payload) {
    PyTypeObject* type = validator_type();
    // validator_type() builds the class on its first call and answers null only when that failed,
    // so reaching here with no class is an internal fault and not a Python error to report.
    if (!type) internal_fault("the Validator class could not be created");
    // PyObject_GC_New hands back raw memory with only the object header set up, so every C++
    // member below must be constructed in place before anything reads it.
    auto* obj = PyObject_GC_New(ValidatorObject, type);
    // A failed allocation has already set MemoryError, so the throw only carries it out to the
    // caller's guard.
    if (!obj) throw py::ErrorAlreadySet{};
    new (&obj->payload) ValidatorPayload(std::move(payload));
    new (&obj->tables) std::atomic<Precompute*>(nullptr);
    new (&obj->cell) py::OnceFlag();
    obj->weakreflist = nullptr;
    new (&obj->latest) std::shared_ptr<const Precompute>();
    // Tracking comes last: from here on the collector may call validator_traverse, which reads the
    // pool and the tables, so those must already be constructed.
    PyObject_GC_Track(obj);
    return py::Ref::steal(reinterpret_cast<PyObject*>(obj));
}

py::Ref validator_of_node(SchemaNode node) {
    // The payload has an empty pool and no definitions, so `node` must name no pooled constant and
    // no definition.
    ValidatorPayload payload;
    payload.root = std::move(node);
    return make_validator(std::move(payload));
}

ValidatorPayload clone_validator_payload(const ValidatorObject* v) {
    ValidatorPayload out;
    // Only the schema is copied: the new object starts with no built tables and builds its own the
    // first time they are needed.
    out.pool = v->payload.pool;  // a new reference to each pooled object, same order
    out.definitions = v->payload.definitions;
    out.root = v->payload.root;
    return out;
}

py::Ref finish_and_wrap(SchemaNode root, ConstantPool&& pool, ir::Definitions&& definitions) {
    // finish_schema takes the root and definitions; the pool passes through untouched, since the
    // finished nodes still index into it.
    auto finished = ir::finish_schema(std::move(root), std::move(definitions));
    if (!finished.ok()) {
        // A schema that cannot be finished becomes a ValueError carrying finish_schema's message,
        // and no object is created.
        PyErr_SetString(PyExc_ValueError, finished.error.c_str());
        throw py::ErrorAlreadySet{};
    }
    ValidatorPayload payload;
    payload.pool = std::move(pool);
    payload.root = std::move(finished.root);
    payload.definitions = std::move(finished.definitions);
    return make_validator(std::move(payload));
}

namespace {

// The type argument is ignored: the class is not subclassable (no Py_TPFLAGS_BASETYPE in its
// spec), so every call builds a plain Validator through build_validator.
PyObject* validator_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // An empty keyword dict passes, so `Validator(s, **{})` is accepted; any keyword at all is
        // refused.
        if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
            PyErr_SetString(PyExc_TypeError, "Validator() takes no keyword arguments");
            throw py::ErrorAlreadySet{};
        }
        // Exactly one positional argument: `Validator()` reads "takes exactly one argument (0
        // given)".
        if (PyTuple_GET_SIZE(args) != 1) {
            PyErr_Format(PyExc_TypeError, "Validator() takes exactly one argument (%zd given)",
                         PyTuple_GET_SIZE(args));
            throw py::ErrorAlreadySet{};
        }
        return build_validator(PyTuple_GET_ITEM(args, 0)).release();
    });
}

void validator_dealloc(PyObject* o) {
    auto* self = as_validator(o);
    // Untracking first keeps the collector from visiting an object whose members are being torn
    // down.
    PyObject_GC_UnTrack(o);
    // Weak references are cleared while the object is still whole, so their callbacks see a live
    // validator.
    if (self->weakreflist) PyObject_ClearWeakRefs(o);
    destroy_tables(self);
    self->cell.~OnceFlag();
    self->payload.~ValidatorPayload();
    // The type is read before tp_free releases the memory that holds the header.
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    // Each instance of a heap type made by PyType_FromSpec holds a reference to its type, dropped
    // here.
    Py_DECREF(type);
}

int validator_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = as_validator(o);
    // The thread's attachment count is held at -1 for the whole walk and the saved value put back
    // afterwards, including when a visit stops the walk early.
    int& count = py::attachment_count();
    int saved = count;
    count = -1;
    int result = 0;
    // Heap-type instances must visit their type so the collector can find cycles through the
    // class.
    Py_VISIT(Py_TYPE(o));
    // Each pooled object is visited in pool order; the walk stops at the first non-zero result and
    // returns it.
    for (size_t i = 0; i < self->payload.pool.size() && result == 0; ++i)
        result = visit(self->payload.pool[i], arg);
    // Tables are visited only once they have been built; before that there is nothing more to
    // report.
    if (const Precompute* tables = built_tables(self); result == 0 && tables)
        result = traverse_precompute(tables, visit, arg);
    count = saved;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Hash: SipHash-1-3 with a zero key over a stream that describes the schema.

class SipHash13 {
public:
    // Bytes gather in tail_ until a whole 8-byte word is present; each full word is compressed at
    // once. Example: writing 11 bytes compresses bytes 0 to 7 and leaves 3 in tail_.
    void write(const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        total_ += n;
        while (n > 0) {
            size_t take = std::min(n, size_t(8) - tail_len_);
            std::memcpy(tail_ + tail_len_, p, take);
            tail_len_ += take;
            p += take;
            n -= take;
            if (tail_len_ == 8) {
                uint64_t m;
                // memcpy reads the word in the host's byte order.
                std::memcpy(&m, tail_, 8);
                compress(m);
                tail_len_ = 0;
            }
        }
    }
    void write_u64(uint64_t v) { write(&v, 8); }
    void write_u8(uint8_t v) { write(&v, 1); }

    uint64_t finish() {
        // The final block carries the low byte of the total length in its top byte and the
        // leftover tail bytes below it: for 11 bytes, (11 << 56) ORed with the 3 tail bytes.
        uint64_t b = static_cast<uint64_t>(total_ & 0xff) << 56;
        for (size_t i = 0; i < tail_len_; ++i) b |= static_cast<uint64_t>(tail_[i]) << (8 * i);
        compress(b);
        v2_ ^= 0xff;
        // One round per compressed word and three in the finish give the 1-3 variant.
        for (int i = 0; i < 3; ++i) round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    // Every call passes 13, 16, 17, 21 or 32, so the shift never reaches 0 or 64.
    static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    void compress(uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    uint64_t v0_ = 0x736f6d6570736575ULL;
    uint64_t v1_ = 0x646f72616e646f6dULL;
    uint64_t v2_ = 0x6c7967656e657261ULL;
    uint64_t v3_ = 0x7465646279746573ULL;
    unsigned char tail_[8] = {};
    size_t tail_len_ = 0;
    uint64_t total_ = 0;
};

// Both walks below recurse as deep as the schema: they keep the thread's stack floor.
struct SchemaHasher {
    const ConstantPool& pool;
    StackFloor floor{};

    void constant(SipHash13& h, uint64_t index) const {
        // An index past the pool's end contributes nothing; pooled_equal treats such indices as
        // equal only to the same index, so equal schemas still hash alike.
        if (index >= pool.size()) return;
        PyObject* obj = pool[index];
        Py_hash_t v = PyObject_Hash(obj);
        // An unhashable constant is skipped and its error cleared; the hash then rests on the rest
        // of the schema.
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return;
        }
        h.write_u64(static_cast<uint64_t>(v));
        // The type's hash is mixed in as well, since 1, 1.0 and True hash alike but
        // constants_equal requires identical types.
        Py_hash_t t = PyObject_Hash(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
        if (t == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return;
        }
        h.write_u64(static_cast<uint64_t>(t));
    }

    template <class F>
    static uint64_t digest_of(F&& feed) {
        SipHash13 h;
        feed(h);
        return h.finish();
    }

    void fields(SipHash13& h, std::span<const ir::RecordField> fs) const {
        // Fields are hashed in declared order, as fields_eq compares them index by index.
        h.write_u64(fs.size());
        for (const auto& f : fs) {
            h.write(f.key.data(), f.key.size());
            // The 0xff byte marks where the key ends, before the required flag and the value's
            // stream.
            h.write_u8(0xff);
            h.write_u8(f.required);
            node(h, f.value);
        }
    }

    void node(SipHash13& h, const SchemaNode& n) const {
        // The check runs at every level, so a very deep schema stops here before it can overrun
        // the thread's stack.
        floor.check();
        // Writing the kind first keeps nodes of different kinds apart even when their remaining
        // bytes match.
        h.write_u64(static_cast<uint64_t>(n.kind));
        switch (n.kind) {
            case NodeKind::Literal:
            case NodeKind::Instance:
                constant(h, n.word);
                break;
            case NodeKind::Sequence:
                h.write_u64(n.flag);
                h.write_u64(n.prefix().size());
                for (const auto& item : n.prefix()) node(h, item);
                // A presence byte for the tail separates a sequence that has one from one that
                // does not.
                h.write_u8(n.tail() ? 1 : 0);
                if (n.tail()) node(h, *n.tail());
                break;
            case NodeKind::Set:
                h.write_u64(n.flag);
                node(h, n.element());
                break;
            case NodeKind::Record: {
                fields(h, n.fields());
                h.write_u64(n.clauses().size());
                uint64_t sum = 0;
                for (const auto& c : n.clauses())
                    sum += digest_of([&](SipHash13& e) {
                        node(e, c.key);
                        node(e, c.value);
                    });
                h.write_u64(sum);
                break;
            }
            case NodeKind::Union:
            case NodeKind::Intersection: {
                h.write_u64(n.member_nodes().size());
                uint64_t sum = 0;
                for (const auto& m : n.member_nodes())
                    sum += digest_of([&](SipHash13& e) { node(e, m); });
                h.write_u64(sum);
                break;
            }
            case NodeKind::Complement:
                node(h, n.inner());
                break;
            case NodeKind::Object:
                fields(h, n.attributes());
                break;
            case NodeKind::Refinement: {
                node(h, n.base());
                h.write_u64(n.constraints().size());
                uint64_t sum = 0;
                for (const auto& c : n.constraints())
                    sum += digest_of([&](SipHash13& e) {
                        e.write_u64(static_cast<uint64_t>(c.variant));
                        switch (c.variant) {
                            case ir::ConstraintKind::MinLength:
                            case ir::ConstraintKind::MaxLength:
                                // Length bounds are plain numbers and are hashed as such, not as
                                // pool indices.
                                e.write_u64(c.word);
                                break;
                            case ir::ConstraintKind::Pattern:
                                e.write(c.pattern.data(), c.pattern.size());
                                e.write_u8(0xff);
                                break;
                            default:
                                // Every other constraint names a pooled constant through its word.
                                constant(e, c.word);
                        }
                    });
                h.write_u64(sum);
                break;
            }
            case NodeKind::BackEdge:
                // A back edge's word is hashed as a number in its own right, not looked up in the
                // pool.
                h.write_u64(n.word);
                break;
            // Any other kind is covered by its kind alone; equality for these kinds goes to
            // nodes_equal, which can only agree for nodes of the same kind.
            default:
                break;
        }
    }
};

Py_hash_t validator_hash(PyObject* o) {
    return py::guarded<Py_hash_t>(-1, [&]() -> Py_hash_t {
        auto* self = as_validator(o);
        SchemaHasher hasher{self->payload.pool};
        SipHash13 h;
        hasher.node(h, self->payload.root);
        // The definition count comes before the definitions, so a list of definitions cannot run
        // together with the root's stream.
        h.write_u64(self->payload.definitions.size());
        for (const auto& d : self->payload.definitions) hasher.node(h, d);
        uint64_t digest = h.finish();
        // Python reserves -1 as a hash's error signal; both digests that read as -1 or -2 in a
        // signed hash become -2.
        if (digest >= 0xFFFFFFFFFFFFFFFEULL) return -2;
        return static_cast<Py_hash_t>(digest);
    });
}

// ---------------------------------------------------------------------------------------------
// Equality across two pools

struct SchemaComparer {
    const ConstantPool& pa;
    const ConstantPool& pb;
    StackFloor floor{};

    static bool constants_equal(PyObject* x, PyObject* y) {
        // An object is always equal to itself here, without calling its __eq__.
        if (x == y) return true;
        // Exact types must match: 1 and True are different constants even though they compare
        // equal.
        if (Py_TYPE(x) != Py_TYPE(y)) return false;
        int r = PyObject_RichCompareBool(x, y, Py_EQ);
        // An __eq__ that raises is cleared and counts as unequal.
        if (r < 0) {
            PyErr_Clear();
            return false;
        }
        return r == 1;
    }
    bool pooled_equal(uint64_t ia, uint64_t ib) const {
        if (ia >= pa.size() || ib >= pb.size())
            return ia >= pa.size() && ib >= pb.size() && ia == ib;
        return constants_equal(pa[ia], pb[ib]);
    }

    bool fields_eq(std::span<const ir::RecordField> x, std::span<const ir::RecordField> y) const {
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
            if (x[i].key_view() != y[i].key_view() || x[i].required != y[i].required) return false;
            if (!eq(x[i].value, y[i].value)) return false;
        }
        return true;
    }

    template <class T, class Eq>
    static bool multiset_match(std::span<const T> x, std::span<const T> y, Eq&& item_eq) {
        if (x.size() != y.size()) return false;
        // Each item of y can be matched only once, so the member counts must agree as well as the
        // members.
        std::vector<unsigned char> matched(y.size(), 0);
        for (const auto& a : x) {
            bool found = false;
            for (size_t j = 0; j < y.size(); ++j) {
                // Matching is first-fit: x = [A, A] against y = [A, B] fails, because the second A
                // finds only B left.
                if (!matched[j] && item_eq(a, y[j])) {
                    matched[j] = 1;
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }
        return true;
    }

    bool constraint_eq(const ir::Constraint& x, const ir::Constraint& y) const {
        if (x.variant != y.variant) return false;
        switch (x.variant) {
            case ir::ConstraintKind::MinLength:
            case ir::ConstraintKind::MaxLength:
                return x.word == y.word;
            case ir::ConstraintKind::Pattern:
                return x.pattern == y.pattern;
            default:
                return pooled_equal(x.word, y.word);
        }
    }

    bool eq(const SchemaNode& a, const SchemaNode& b) const {
        floor.check();
        if (a.kind != b.kind) return false;
        switch (a.kind) {
            case NodeKind::Literal:
            case NodeKind::Instance:
                return pooled_equal(a.word, b.word);
            case NodeKind::Sequence: {
                if (a.flag != b.flag || a.prefix().size() != b.prefix().size()) return false;
                for (size_t i = 0; i < a.prefix().size(); ++i)
                    if (!eq(a.prefix()[i], b.prefix()[i])) return false;
                // The tails must both be present, or both absent, for the sequences to be equal.
                if (!a.tail() || !b.tail()) return !a.tail() && !b.tail();
                return eq(*a.tail(), *b.tail());
            }
            case NodeKind::Set:
                return a.flag == b.flag && eq(a.element(), b.element());
            case NodeKind::Complement:
                return eq(a.inner(), b.inner());
            case NodeKind::Record:
                return fields_eq(a.fields(), b.fields()) &&
                       multiset_match(a.clauses(), b.clauses(),
                                      [&](const ir::RecordClause& x, const ir::RecordClause& y) {
                                          return eq(x.key, y.key) && eq(x.value, y.value);
                                      });
            case NodeKind::Union:
            case NodeKind::Intersection:
                return multiset_match(
                    a.member_nodes(), b.member_nodes(),
                    [&](const SchemaNode& x, const SchemaNode& y) { return eq(x, y); });
            case NodeKind::Object:
                return fields_eq(a.attributes(), b.attributes());
            case NodeKind::Refinement:
                return eq(a.base(), b.base()) &&
                       multiset_match(a.constraints(), b.constraints(),
                                      [&](const ir::Constraint& x, const ir::Constraint& y) {
                                          return constraint_eq(x, y);
                                      });
            default:
                return ir::nodes_equal(a, b);
        }
    }
};

bool validators_equal(const ValidatorObject* a, const ValidatorObject* b) {
    // Definitions are compared index by index, since back edges name them by index.
    if (a->payload.definitions.size() != b->payload.definitions.size()) return false;
    // Each side resolves its constants in its own pool, so two validators whose pools hold equal
    // objects in different orders can still compare equal.
    SchemaComparer cmp{a->payload.pool, b->payload.pool};
    if (!cmp.eq(a->payload.root, b->payload.root)) return false;
    for (size_t i = 0; i < a->payload.definitions.size(); ++i)
        if (!cmp.eq(a->payload.definitions[i], b->payload.definitions[i])) return false;
    return true;
}

PyObject* validator_richcompare(PyObject* a, PyObject* b, int op) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (op == Py_EQ) {
            // Answering NotImplemented lets Python try the other operand and then fall back to
            // identity.
            if (!is_validator(b)) Py_RETURN_NOTIMPLEMENTED;
            return PyBool_FromLong(validators_equal(as_validator(a), as_validator(b)));
        }
        if (op == Py_NE) {
            // != goes through the full == protocol, so it honours the other operand's __eq__ when
            // this one answers NotImplemented.
            py::Ref eq = py::Ref::check(PyObject_RichCompare(a, b, Py_EQ));
            int truth = py::check_status(PyObject_IsTrue(eq.get()));
            return PyBool_FromLong(!truth);
        }
        // Ordering comparisons are not supported; Python turns NotImplemented from both sides into
        // a TypeError.
        Py_RETURN_NOTIMPLEMENTED;
    });
}

PyObject* validator_or(PyObject* left, PyObject* right) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // The validator may be either operand: `v | x` and `x | v` both arrive here, and
        // validator_first keeps the operands in their written order.
        if (PyObject_TypeCheck(left, validator_type()))
            return join_with_operand(as_validator(left), right, /*validator_first=*/true).release();
        if (PyObject_TypeCheck(right, validator_type()))
            return join_with_operand(as_validator(right), left, /*validator_first=*/false)
                .release();
        Py_RETURN_NOTIMPLEMENTED;
    });
}

PyObject* validator_repr(PyObject* o) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto* self = as_validator(o);
        std::string text =
            render_schema(self->payload.root, self->payload.pool, self->payload.definitions);
        return py::Ref::check(
                   PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
            .release();
    });
}

int validator_contains(PyObject* o, PyObject* value) {
    // `value in validator` is answered by methods::contains; a raised error comes back as -1.
    return py::guarded<int>(-1, [&] { return methods::contains(as_validator(o), value); });
}

// ---------------------------------------------------------------------------------------------
// Methods

constexpr const char* PICKLE_REFUSAL =
    "a Validator cannot be pickled: it holds the classes and callables its schema names, and those "
    "are what would "
    "have to travel. Send the schema instead and rebuild with Validator(...) on the other side; "
    "compiling is cheap, "
    "and `repr(validator)` gives an expression that rebuilds every form but a class or a "
    "predicate.";

PyObject* m_reduce(PyObject*, PyObject*) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // Always raises; pickling and reduce-based copying both stop here.
        PyErr_SetString(PyExc_TypeError, PICKLE_REFUSAL);
        throw py::ErrorAlreadySet{};
    });
}

PyObject* m_copy(PyObject* self, PyObject*) {
    return py::guarded<PyObject*>(nullptr, [&] {
        return make_validator(clone_validator_payload(as_validator(self))).release();
    });
}

PyObject* m_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&] {
        PyObject* memo;
        // The memo argument is required but never read; the copy shares the same pooled objects,
        // exactly as __copy__ does.
        py::parse_args("__deepcopy__", {{"_memo", py::Param::PositionalOrKeyword, true}}, args,
                       nargsf, kwnames, &memo);
        return make_validator(clone_validator_payload(as_validator(self))).release();
    });
}

// Adapters giving each method body the entry frame.
template <PyObject* (*F)(ValidatorObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // Each method body runs inside guarded, so a thrown C++ error comes back as a NULL return with
    // an exception set.
    return py::guarded<PyObject*>(nullptr,
                                  [&] { return F(as_validator(self), args, nargsf, kwnames); });
}
template <PyObject* (*F)(ValidatorObject*)>
PyObject* noargs(PyObject* self, PyObject*) {
    return py::guarded<PyObject*>(nullptr, [&] { return F(as_validator(self)); });
}

// The cast passes through void(*)(void), the usual way to store a fastcall function in a
// PyCFunction slot without a function-cast warning.
#define FASTKW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

PyMethodDef validator_methods[] = {
    {"validate", FASTKW(fast<methods::validate>), METH_FASTCALL | METH_KEYWORDS,
     "validate($self, obj, /, *, fail_fast=False)\n--\n\n"
     "Check obj against the schema and return None; raise ValidationError listing every violation "
     "(or only the first with fail_fast=True)."},
    {"is_valid", FASTKW(fast<methods::is_valid>), METH_FASTCALL | METH_KEYWORDS,
     "is_valid($self, obj, /)\n--\n\nAnswer whether obj belongs to the schema, building nothing."},
    {"ensure", FASTKW(fast<methods::ensure>), METH_FASTCALL | METH_KEYWORDS,
     "ensure($self, obj, /)\n--\n\nReturn obj itself when it belongs to the schema; raise "
     "ValidationError otherwise."},
    {"validate_json", FASTKW(fast<methods::validate_json>), METH_FASTCALL | METH_KEYWORDS,
     "validate_json($self, data, /, *, fail_fast=False)\n--\n\n"
     "Parse a JSON document (str or bytes) and check it; raise ValidationError when it is "
     "malformed or not a member."},
    {"load", FASTKW(fast<methods::load>), METH_FASTCALL | METH_KEYWORDS,
     "load($self, data, /, *, fail_fast=False)\n--\n\n"
     "Parse a JSON document (str or bytes), check it, and return the parsed value."},
    {"is_valid_json", FASTKW(fast<methods::is_valid_json>), METH_FASTCALL | METH_KEYWORDS,
     "is_valid_json($self, data, /)\n--\n\nAnswer whether a JSON document parses and belongs to "
     "the schema."},
    {"is_empty", noargs<methods::is_empty>, METH_NOARGS,
     "is_empty($self)\n--\n\nAnswer True when the schema is proved to admit no value."},
    {"is_subtype_of", FASTKW(fast<methods::is_subtype_of>), METH_FASTCALL | METH_KEYWORDS,
     "is_subtype_of($self, other, /)\n--\n\nAnswer True when every member of this schema is proved "
     "to be a member of other."},
    {"relation_to", FASTKW(fast<methods::relation_to>), METH_FASTCALL | METH_KEYWORDS,
     "relation_to($self, other, /)\n--\n\nAnswer 'subset', 'not_subset' or 'undecided'."},
    {"is_equivalent", FASTKW(fast<methods::is_equivalent>), METH_FASTCALL | METH_KEYWORDS,
     "is_equivalent($self, other, /)\n--\n\nAnswer True when the two schemas are proved to admit "
     "the same values."},
    {"__reduce__", m_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nValidators cannot be pickled."},
    {"__copy__", m_copy, METH_NOARGS,
     "__copy__($self)\n--\n\nA new validator over the same schema."},
    {"__deepcopy__", FASTKW(m_deepcopy), METH_FASTCALL | METH_KEYWORDS,
     "__deepcopy__($self, _memo)\n--\n\nA new validator over the same schema; the memo is not "
     "used."},
    {"open", noargs<methods::open>, METH_NOARGS,
     "open($self)\n--\n\nA validator whose records admit undeclared keys of any value."},
    {"close", noargs<methods::close>, METH_NOARGS,
     "close($self)\n--\n\nA validator whose records admit no undeclared key."},
    {"simplify", noargs<methods::simplify>, METH_NOARGS,
     "simplify($self)\n--\n\nDeprecated: a validator over the schema's simplified form."},
    {nullptr, nullptr, 0, nullptr},
};

// Declaring __weaklistoffset__ as a member is how PyType_FromSpec learns where the weak-reference
// list lives.
PyMemberDef validator_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ValidatorObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot validator_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(validator_traverse)},
    {Py_tp_new, reinterpret_cast<void*>(validator_new)},
    {Py_tp_repr, reinterpret_cast<void*>(validator_repr)},
    {Py_sq_contains, reinterpret_cast<void*>(validator_contains)},
    {Py_tp_hash, reinterpret_cast<void*>(validator_hash)},
    {Py_nb_or, reinterpret_cast<void*>(validator_or)},
    {Py_tp_richcompare, reinterpret_cast<void*>(validator_richcompare)},
    {Py_tp_dealloc, reinterpret_cast<void*>(validator_dealloc)},
    {Py_tp_methods, validator_methods},
    {Py_tp_members, validator_members},
    {Py_tp_doc, const_cast<char*>(
                    "Validator(schema, /)\n--\n\n"
                    "A compiled, immutable validator for a schema written as Python objects: "
                    "classes, typing forms, "
                    "Literal, list and dict literals, Annotated constraints or other validators.")},
    {0, nullptr},
};

PyType_Spec validator_type_spec = {
    "kestrune.Validator", sizeof(ValidatorObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    validator_slots,
};

// Heap-allocated and never destroyed, so no destructor for it runs at process exit.
py::OnceValue<py::Ref>& validator_type_cell = *new py::OnceValue<py::Ref>();

}  // namespace

PyTypeObject* validator_type() {
    // The class is built from the spec on the first call; later calls return the stored reference.
    py::Ref* cls = validator_type_cell.get([](py::Ref& out) {
        PyObject* t = PyType_FromSpec(&validator_type_spec);
        if (!t) return false;
        out = py::Ref::steal(t);
        return true;
    });
    // Null when PyType_FromSpec failed; make_validator treats that as an internal fault.
    return cls ? reinterpret_cast<PyTypeObject*>(cls->get()) : nullptr;
}

}  // namespace kestrune
