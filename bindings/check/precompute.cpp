// Building a validator's lookup tables under its once-cell, and releasing them.
//
// The build walks the root and then each definition, never following back edges (each
// definition is visited on its own). Subtrees shared by several parents are visited once: a
// schema that doubles by sharing at every level would otherwise cost time exponential in its
// depth, and the tables are keyed by the shared allocations anyway, so a second visit could add
// nothing. The build runs no user code: it creates and interns strings, converts constants of
// exactly `int` or `str`, and compiles patterns natively.
#include "bindings/check/precompute.h"

#include "bindings/validator.h"
#include "core/util/fault.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

void Int64Set::insert(int64_t v) {
    if (contains(v)) return;
    if ((size_ + 1) * 2 > keys_.size()) {
        std::vector<int64_t> old_keys = std::move(keys_);
        std::vector<uint8_t> old_used = std::move(used_);
        size_t cap = old_keys.empty() ? 8 : old_keys.size() * 2;
        keys_.assign(cap, 0);
        used_.assign(cap, 0);
        size_ = 0;
        for (size_t i = 0; i < old_keys.size(); ++i)
            if (old_used[i]) insert(old_keys[i]);
    }
    size_t mask = keys_.size() - 1;
    for (size_t i = detail::hash_word(static_cast<uint64_t>(v)) & mask;; i = (i + 1) & mask) {
        if (!used_[i]) {
            used_[i] = 1;
            keys_[i] = v;
            ++size_;
            return;
        }
    }
}

namespace {

[[noreturn]] void string_creation_failed() {
    PyErr_WriteUnraisable(nullptr);
    internal_fault("could not create an interned key string while building a validator's lookup tables");
}

py::Ref interned_text(std::string_view text) {
    PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!s) string_creation_failed();
    PyUnicode_InternInPlace(&s);
    if (!s) string_creation_failed();
    return py::Ref::steal(s);
}

class TableBuilder {
public:
    TableBuilder(const ConstantPool& pool, Precompute& tables) : pool_(pool), t_(tables) {}

    void node(const SchemaNode& n) {
        switch (n.kind) {
            case NodeKind::Sequence:
                if (first_visit(n.a, n.kind))
                    for (const auto& item : n.prefix()) node(item);
                if (n.tail() && first_visit(n.b, n.kind)) node(*n.tail());
                break;
            case NodeKind::Set:
            case NodeKind::Complement:
                if (first_visit(n.a, n.kind)) node(n.element());
                break;
            case NodeKind::Intersection:
                if (first_visit(n.a, n.kind))
                    for (const auto& m : n.member_nodes()) node(m);
                break;
            case NodeKind::Record:
                if (first_visit(n.a, n.kind)) {
                    if (!n.fields().empty()) record_entry(n);
                    for (const auto& f : n.fields()) node(f.value);
                }
                if (first_visit(n.b, n.kind))
                    for (const auto& c : n.clauses()) {
                        node(c.key);
                        node(c.value);
                    }
                break;
            case NodeKind::Union:
                if (first_visit(n.a, n.kind)) {
                    literal_entry(n);
                    for (const auto& m : n.member_nodes()) node(m);
                }
                break;
            case NodeKind::Object:
                if (!n.attributes().empty() && first_visit(n.a, n.kind)) {
                    std::vector<py::Ref> names;
                    names.reserve(n.attributes().size());
                    for (const auto& a : n.attributes()) names.push_back(interned_text(a.key_view()));
                    t_.attribute_names.insert(SchemaNode::ident(n.a), std::move(names));
                    for (const auto& a : n.attributes()) node(a.value);
                }
                break;
            case NodeKind::Refinement:
                if (first_visit(n.a, n.kind)) node(n.base());
                if (first_visit(n.b, n.kind))
                    for (const auto& c : n.constraints()) {
                        if (c.variant != ir::ConstraintKind::Pattern) continue;
                        // A pattern the engine refuses gets no entry; the walk compiles it on the spot.
                        regex::CompileResult compiled = regex::compile_pattern(c.pattern);
                        if (compiled)
                            t_.patterns.insert(reinterpret_cast<uintptr_t>(c.pattern.data()), std::move(compiled.regex),
                                               /*replace=*/true);
                    }
                break;
            default:
                break;
        }
    }

private:
    // Keyed by allocation and kind: interning may give a union and an intersection (or a
    // tuple prefix) one member list, and each must still be visited as what it is.
    bool first_visit(const ir::SharedHeader* h, NodeKind kind) {
        return h && visited_.insert((SchemaNode::ident(h) << 5) | static_cast<uintptr_t>(kind), 1);
    }

    void record_entry(const SchemaNode& n) {
        RecordKeys entry;
        entry.keys.reserve(n.fields().size());
        uint32_t i = 0;
        for (const auto& f : n.fields()) {
            entry.keys.push_back(interned_text(f.key_view()));
            entry.index.assign(f.key_view(), i++);
            if (f.required == 1) ++entry.required;
        }
        t_.record_keys.insert(SchemaNode::ident(n.a), std::move(entry));
    }

    void literal_entry(const SchemaNode& n) {
        for (const auto& m : n.member_nodes())
            if (m.kind != NodeKind::Literal || m.word >= pool_.size()) return;
        LiteralSets sets;
        for (const auto& m : n.member_nodes()) {
            PyObject* c = pool_[m.word];
            if (Py_IS_TYPE(c, &PyLong_Type)) {
                long long v = PyLong_AsLongLong(c);
                if (v == -1 && PyErr_Occurred())
                    PyErr_Clear();  // beyond 64 bits: the members decide
                else
                    sets.ints.insert(v);
            } else if (Py_IS_TYPE(c, &PyUnicode_Type)) {
                Py_ssize_t size = 0;
                const char* utf8 = PyUnicode_AsUTF8AndSize(c, &size);
                if (!utf8)
                    PyErr_Clear();  // a lone surrogate: the members decide
                else
                    sets.texts.assign(std::string_view(utf8, static_cast<size_t>(size)), 1);
            }
        }
        t_.literal_sets.insert(SchemaNode::ident(n.a), std::move(sets));
    }

    const ConstantPool& pool_;
    Precompute& t_;
    AddressMap<uint8_t> visited_;
};

}  // namespace

const Precompute* ensure_precompute(ValidatorObject* v) {
    if (v->cell.is_ready()) return v->tables;
    auto result = v->cell.run([v] {
        auto tables = std::make_unique<Precompute>();
        TableBuilder builder(v->payload.pool, *tables);
        builder.node(v->payload.root);
        for (const auto& d : v->payload.definitions) builder.node(d);
        v->tables = tables.release();
        return true;
    });
    switch (result) {
        case py::OnceFlag::Result::Ready: return v->tables;
        case py::OnceFlag::Result::Reentered: return nullptr;
        case py::OnceFlag::Result::Failed: break;
    }
    internal_fault("building a validator's lookup tables failed");
}

void destroy_precompute(Precompute* tables) noexcept { delete tables; }

int traverse_precompute(const Precompute* tables, visitproc visit, void* arg) {
    int result = 0;
    tables->attribute_names.for_each([&](uintptr_t, const std::vector<py::Ref>& names) {
        for (const auto& n : names)
            if (result == 0) result = visit(n.get(), arg);
    });
    tables->record_keys.for_each([&](uintptr_t, const RecordKeys& entry) {
        for (const auto& k : entry.keys)
            if (result == 0) result = visit(k.get(), arg);
    });
    return result;
}

}  // namespace kestrune
