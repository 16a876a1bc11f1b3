// Building a validator's lookup tables under its once-cell, their facts again where a class
// they rest on answers otherwise, and releasing them. Facts made again walk the same nodes in
// the same order, over the `Lookups` made first: no string, pattern or set is made again.
//
// The build walks the root and then each definition, never following back edges (each
// definition is visited on its own). Subtrees shared by several parents are visited once: a
// schema that doubles by sharing at every level would otherwise cost time exponential in its
// depth, and the tables are keyed by the shared allocations anyway, so a second visit could add
// nothing. The build calls nothing of the schema's own objects: it creates and interns strings,
// converts constants of exactly `int` or `str`, and compiles patterns natively. Python code still
// runs in it, though only by the interpreter's doing: the signal handlers, when a pattern looks
// for pending signals, and what a garbage collection runs. It recurses as deep as the schema
// nests and keeps the thread's stack floor: below it the build throws `StackExhausted`, the cell
// stays unbuilt, and the next check builds again.
//
// Compiling the patterns is most of the build's time when a schema holds many (each can take
// milliseconds), so the build looks for pending signals before each pattern and while it is
// compiled, as a compile does. An interrupted compile says nothing about the pattern: rather than
// leave the pattern out as refused (the walk would then compile it again for every value), the
// build unwinds with the handler's exception set, the cell stays unbuilt, and the membership
// call raises that exception; the next call builds again. A handler that runs here and checks
// a value against the same validator finds the cell being built by its own thread and walks
// without the tables. The build's poll is its own (`TableBuilder::poll_`), not the thread's: a
// handler that builds or checks another validator, and catches an interrupt of that work, leaves
// this build polling as before.
#include "bindings/check/precompute.h"

#include <algorithm>
#include <bit>
#include <mutex>

#include "bindings/check/schema_facts.h"
#include "bindings/validator.h"
#include "core/util/fault.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

void Int64Set::insert(int64_t v) {
    if (contains(v)) return;
    if (size_ < SMALL) {
        if (size_ == 0) small_.fill(v);
        small_[size_++] = v;
        return;
    }
    if (size_ == SMALL) {
        // Past the few compared one by one: every member goes into the table.
        const size_t count = size_;
        size_ = 0;
        for (size_t i = 0; i < count; ++i) insert_hashed(small_[i]);
    }
    insert_hashed(v);
}

void Int64Set::insert_hashed(int64_t v) {
    if ((size_ + 1) * 2 > keys_.size()) {
        std::vector<int64_t> old_keys = std::move(keys_);
        std::vector<uint8_t> old_used = std::move(used_);
        size_t cap = old_keys.empty() ? 32 : old_keys.size() * 2;
        keys_.assign(cap, 0);
        used_.assign(cap, 0);
        size_ = 0;
        for (size_t i = 0; i < old_keys.size(); ++i)
            if (old_used[i]) insert_hashed(old_keys[i]);
    }
    size_t mask = keys_.size() - 1;
    for (size_t i = hash_word(static_cast<uint64_t>(v), seed_) & mask;; i = (i + 1) & mask) {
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
    internal_fault(
        "could not create an interned key string while building a validator's lookup tables");
}

py::Ref interned_text(std::string_view text) {
    PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!s) string_creation_failed();
    PyUnicode_InternInPlace(&s);
    if (!s) string_creation_failed();
    return py::Ref::steal(s);
}

// Fills `tables`, and `lookups` too unless it is null (facts made again over the `Lookups` the
// tables point to).
class TableBuilder {
public:
    TableBuilder(const ConstantPool& pool, std::span<const SchemaNode> definitions,
                 Precompute& tables, Lookups* lookups)
        : pool_(pool), t_(tables), l_(lookups), facts_(pool, definitions) {}

    SchemaFacts& facts() { return facts_; }

    void node(const SchemaNode& n) {
        floor_.check();
        switch (n.kind) {
            case NodeKind::Sequence:
                if (first_visit(n.a, n.kind))
                    for (const auto& item : n.prefix()) node(item);
                if (n.tail() && first_visit(n.b, n.kind)) node(*n.tail());
                break;
            case NodeKind::Set:
                if (first_visit(n.a, n.kind)) node(n.element());
                break;
            case NodeKind::Complement:
                if (first_visit(n.a, n.kind)) {
                    const NodeFacts inner = facts_.of(n.inner());
                    t_.complement_inners.insert(
                        SchemaNode::ident(n.a),
                        static_cast<uint8_t>((inner.quiet ? 0 : Precompute::CALLS_USER_CODE) |
                                             (inner.recursive ? Precompute::RECURSIVE : 0)));
                    node(n.inner());
                }
                break;
            case NodeKind::Intersection:
                if (first_visit(n.a, n.kind)) {
                    intersection_entry(n);
                    for (const auto& m : n.member_nodes()) node(m);
                }
                break;
            case NodeKind::Record:
                if (first_visit(n.a, n.kind)) {
                    if (!n.fields().empty()) record_entry(n);
                    for (const auto& f : n.fields()) node(f.value);
                }
                if (first_visit(n.b, n.kind)) {
                    bool sensitive = false;
                    for (const auto& c : n.clauses()) {
                        sensitive = sensitive || facts_.of(c.key).retry_sensitive() ||
                                    facts_.of(c.value).retry_sensitive();
                        node(c.key);
                        node(c.value);
                    }
                    t_.sensitive_lists.insert(SchemaNode::ident(n.b), sensitive);
                    if (sensitive && n.clauses().size() > 1) t_.boolean_retries = true;
                }
                break;
            case NodeKind::Union:
                if (first_visit(n.a, n.kind)) {
                    if (l_) literal_entry(n);
                    union_entry(n);
                    for (const auto& m : n.member_nodes()) node(m);
                    if (l_) tag_entry(n);  // reads the members' record keys made just above
                    if (t_.lookups->tagged(SchemaNode::ident(n.a)))
                        t_.union_facts.find(SchemaNode::ident(n.a))->tagged = true;
                }
                break;
            case NodeKind::Object:
                if (!n.attributes().empty() && first_visit(n.a, n.kind)) {
                    if (l_) {
                        std::vector<py::Ref> names;
                        names.reserve(n.attributes().size());
                        for (const auto& a : n.attributes())
                            names.push_back(interned_text(a.key_view()));
                        l_->attribute_names.insert(SchemaNode::ident(n.a), std::move(names));
                    }
                    for (const auto& a : n.attributes()) node(a.value);
                }
                break;
            case NodeKind::Refinement:
                if (first_visit(n.a, n.kind)) node(n.base());
                if (l_ && first_visit(n.b, n.kind))
                    for (const auto& c : n.constraints()) {
                        if (c.variant != ir::ConstraintKind::Pattern) continue;
                        // A pattern the engine refuses gets no entry; the walk compiles it on the spot.
                        if (poll_.check_now()) throw py::ErrorAlreadySet{};
                        regex::CompileResult compiled = regex::compile_pattern(c.pattern, poll_);
                        if (poll_.stopped()) throw py::ErrorAlreadySet{};
                        if (compiled)
                            l_->patterns.insert_or_assign(
                                reinterpret_cast<uintptr_t>(c.pattern.data()),
                                std::move(compiled.regex));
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
        return h && visited_.insert((SchemaNode::ident(h) << 5) | static_cast<uintptr_t>(kind), 1)
                        .second;
    }

    void record_entry(const SchemaNode& n) {
        if (l_) l_->record_keys.insert(SchemaNode::ident(n.a), keys_of(n, l_->record_keys.size()));
        const uint32_t slot = t_.lookups->record(SchemaNode::ident(n.a))->slot;
        if (t_.record_facts.size() <= slot) t_.record_facts.resize(slot + 1);
        RecordFacts& facts = t_.record_facts[slot];
        for (const auto& f : n.fields())
            facts.fields_sensitive = facts.fields_sensitive || facts_.of(f.value).retry_sensitive();
        check_order(n, facts);
    }

    static RecordKeys keys_of(const SchemaNode& n, size_t position) {
        RecordKeys entry;
        entry.slot = static_cast<uint32_t>(position);
        entry.keys.reserve(n.fields().size());
        uint32_t i = 0;
        for (const auto& f : n.fields()) {
            entry.keys.push_back(interned_text(f.key_view()));
            entry.hashes.push_back(PyObject_Hash(entry.keys.back().get()));  // a str: never fails
            entry.index.assign(f.key_view(), i++);
            if (f.required == 1) ++entry.required;
        }
        entry.distinct = entry.index.size() == entry.keys.size();
        const size_t size = std::max<size_t>(4, std::bit_ceil(entry.keys.size() * 2));
        entry.by_address.resize(size);
        for (uint32_t f = 0; f < entry.keys.size(); ++f) {
            PyObject* key = entry.keys[f].get();
            size_t mask = size - 1;
            size_t slot = detail::hash_word(reinterpret_cast<uintptr_t>(key)) & mask;
            while (entry.by_address[slot].key && entry.by_address[slot].key != key)
                slot = (slot + 1) & mask;
            if (!entry.by_address[slot].key)
                entry.by_address[slot] = {key, f};  // a repeated text keeps its first field
        }
        return entry;
    }

    void intersection_entry(const SchemaNode& n) {
        size_t sensitive = 0;
        for (const SchemaNode& m : n.member_nodes()) sensitive += facts_.of(m).retry_sensitive();
        t_.intersection_retries.insert(SchemaNode::ident(n.a), sensitive > 1);
        if (sensitive > 1) t_.boolean_retries = true;
    }

    void union_entry(const SchemaNode& n) {
        std::span<const SchemaNode> members = n.member_nodes();
        UnionFacts entry;
        for (size_t i = 0; i < members.size(); ++i) {
            NodeFacts f = facts_.of(members[i]);
            entry.shapes.push_back(f.shapes);
            entry.quiet.push_back(f.quiet);
            entry.outright.push_back(f.outright);
            entry.sensitive.push_back(f.retry_sensitive());
            if (i < 64 && f.retry_sensitive()) entry.sensitive_mask |= uint64_t{1} << i;
            for (unsigned s = 0; s < entry.skipped_levels.size(); ++s) {
                if (f.shapes & (ShapeSet{1} << s)) continue;
                entry.skipped_levels[s] = std::max(entry.skipped_levels[s], f.value_levels);
                if (f.enters_at_value) entry.skipped_entering |= ShapeSet{1} << s;
            }
        }
        ShapeSet after = 0;
        entry.later.resize(members.size());
        for (size_t i = members.size(); i-- > 0;) {
            entry.later[i] = after;
            after |= entry.shapes[i];
        }
        entry.scalar = std::all_of(members.begin(), members.end(), [](const SchemaNode& m) {
            return m.kind <= NodeKind::Bytes;
        });
        entry.shapes_admitted = after;
        auto only = [&](int32_t& which, bool holds, size_t i) {
            if (!holds) return;
            which = which == UnionFacts::NO_MEMBER ? static_cast<int32_t>(i)
                                                   : UnionFacts::SEVERAL_MEMBERS;
        };
        for (size_t i = 0; i < members.size(); ++i) {
            only(entry.lists_seen_by, (entry.shapes[i] & shape::LIST) != 0, i);
            only(entry.lists_not_outright, (entry.outright[i] & shape::LIST) == 0, i);
        }
        if (members.size() <= 64) {
            entry.by_shape_known = true;
            for (size_t i = 0; i < members.size(); ++i)
                for (unsigned s = 0; s < entry.by_shape.size(); ++s)
                    if (entry.shapes[i] & (ShapeSet{1} << s)) entry.by_shape[s] |= uint64_t{1} << i;
            for (const uint64_t admitting : entry.by_shape)
                if (std::popcount(admitting & entry.sensitive_mask) > 1) t_.boolean_retries = true;
        } else if (std::count(entry.sensitive.begin(), entry.sensitive.end(), 1) > 1) {
            t_.boolean_retries = true;
        }
        t_.union_facts.insert(SchemaNode::ident(n.a), std::move(entry));
    }

    // The boolean pass's order of a record's fields (see RecordFacts::order).
    void check_order(const SchemaNode& n, RecordFacts& entry) {
        std::span<const ir::RecordField> fields = n.fields();
        const size_t count = fields.size();
        bool any_cheap = false, any_costly = false;
        for (size_t i = 0; i < count; ++i) {
            entry.quiet.push_back(facts_.of(fields[i].value).quiet);
            entry.cheap.push_back(entry.quiet[i] && facts_.cheap(fields[i].value));
            any_cheap = any_cheap || entry.cheap[i];
            any_costly = any_costly || (entry.quiet[i] && !entry.cheap[i]);
        }
        entry.hoists_cheap = any_cheap && any_costly;
        // The report's resumption reads the passed fields from a 64-bit mask.
        if (count > 64) return;
        std::vector<uint32_t> order;
        order.reserve(count);
        for (size_t start = 0; start < count;) {
            if (!entry.quiet[start]) {
                order.push_back(static_cast<uint32_t>(start++));
                continue;
            }
            size_t end = start;
            while (end < count && entry.quiet[end]) ++end;
            for (size_t i = start; i < end; ++i)
                if (entry.cheap[i]) order.push_back(static_cast<uint32_t>(i));
            for (size_t i = start; i < end; ++i)
                if (!entry.cheap[i]) order.push_back(static_cast<uint32_t>(i));
            start = end;
        }
        for (size_t i = 0; i < count; ++i)
            if (order[i] != i) {
                entry.order = std::move(order);
                return;
            }
    }

    // The sets of a union's literal members (precompute.h), where they stand together.
    void literal_entry(const SchemaNode& n) {
        std::span<const SchemaNode> members = n.member_nodes();
        size_t first = members.size(), end = 0;
        for (size_t i = 0; i < members.size(); ++i)
            if (members[i].kind == NodeKind::Literal) {
                first = std::min(first, i);
                end = i + 1;
            }
        if (first >= end) return;
        LiteralSets sets;
        sets.first = static_cast<uint32_t>(first);
        sets.end = static_cast<uint32_t>(end);
        for (size_t i = 0; i < first; ++i) {
            if (members[i].kind > NodeKind::Bytes) return;
            sets.lead_shapes |= facts_.of(members[i]).shapes;
        }
        for (size_t i = first; i < end; ++i) {
            const SchemaNode& m = members[i];
            if (m.kind != NodeKind::Literal || m.word >= pool_.size()) return;
            const uint64_t bit = i < 64 ? uint64_t{1} << i : 0;
            sets.run_mask |= bit;
            PyObject* c = pool_[m.word];
            sets.shapes |= python_shape(c);
            if (Py_IS_TYPE(c, &PyLong_Type)) {
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(c, &overflow);
                if (!overflow) {
                    sets.ints.insert(v);
                    continue;
                }
            } else if (Py_IS_TYPE(c, &PyUnicode_Type)) {
                Py_ssize_t size = 0;
                const char* utf8 = PyUnicode_AsUTF8AndSize(c, &size);
                if (utf8) {
                    sets.texts.assign(std::string_view(utf8, static_cast<size_t>(size)), 1);
                    sets.longest_text = std::max(sets.longest_text, static_cast<size_t>(size));
                    continue;
                }
                PyErr_Clear();  // a lone surrogate
                sets.other_texts = true;
            }
            sets.others.push_back(static_cast<uint32_t>(i));
            sets.others_mask |= bit;
        }
        l_->literal_sets.insert(SchemaNode::ident(n.a), std::move(sets));
    }

    // The tag dispatch of a union of records: the first field of the first member whose text
    // is a tag of every member (see `tag_position`) becomes the tag.
    void tag_entry(const SchemaNode& n) {
        std::span<const SchemaNode> members = n.member_nodes();
        if (members.size() < 2) return;
        for (const auto& m : members)
            if (m.kind != NodeKind::Record || clause_shape(m.clauses()) == ClauseShape::General)
                return;
        for (const auto& f : members[0].fields())
            if (tag_dispatch(n, f.key_view())) return;
    }

    // Where `key` sits among the record's fields when a check of the record finds out whether a
    // dict's entry under `key` matches before it runs any Python code: the first field of that
    // text is required, every field before it has a scalar schema (decided from type flags), and
    // its own schema is a literal or a union of literals, which compares an exact `str` with
    // strings only. Collects the constants of type exactly `str` of that schema into `texts`
    // (no other constant admits an exact `str`), and notes in `others` a constant of another
    // type. -1 when the record has no such tag.
    int64_t tag_position(const SchemaNode& record, std::string_view key,
                         std::vector<PyObject*>& texts, bool& others) const {
        std::span<const ir::RecordField> fields = record.fields();
        for (size_t p = 0; p < fields.size(); ++p) {
            if (fields[p].key_view() != key) {
                if (fields[p].value.kind > NodeKind::Bytes) return -1;
                continue;
            }
            if (fields[p].required != 1) return -1;
            const SchemaNode& tag = fields[p].value;
            std::span<const SchemaNode> literals = tag.kind == NodeKind::Union
                                                       ? tag.member_nodes()
                                                       : std::span<const SchemaNode>(&tag, 1);
            for (const auto& lit : literals) {
                if (lit.kind != NodeKind::Literal || lit.word >= pool_.size()) return -1;
                PyObject* c = pool_[lit.word];
                if (Py_IS_TYPE(c, &PyUnicode_Type))
                    texts.push_back(c);
                else
                    others = true;
            }
            return static_cast<int64_t>(p);
        }
        return -1;
    }

    bool tag_dispatch(const SchemaNode& n, std::string_view key) {
        std::span<const SchemaNode> members = n.member_nodes();
        TagDispatch entry;
        std::vector<std::pair<PyObject*, uint32_t>> pairs;  // (text, member index) in member order
        for (uint32_t i = 0; i < members.size(); ++i) {
            std::vector<PyObject*> texts;
            bool others = false;
            int64_t p = tag_position(members[i], key, texts, others);
            entry.texts_only = entry.texts_only && !others;
            if (p < 0) return false;
            const RecordKeys* keys = l_->record(SchemaNode::ident(members[i].a));
            if (!keys || keys->keys.size() != members[i].fields().size()) return false;
            PyObject* interned = keys->keys[static_cast<size_t>(p)].get();
            if (entry.key && entry.key != interned) return false;
            entry.key = interned;
            for (PyObject* t : texts) pairs.emplace_back(t, i);
        }
        const size_t size = std::max<size_t>(4, std::bit_ceil(pairs.size() * 2));
        entry.slots.resize(size);
        std::vector<std::vector<uint32_t>> groups;  // per slot, in creation order
        std::vector<size_t> slot_of_group;
        for (const auto& [text, member] : pairs) {
            Py_hash_t hash = PyObject_Hash(text);  // an exact str: never fails
            size_t mask = size - 1;
            size_t i = detail::hash_word(static_cast<uint64_t>(hash)) & mask;
            for (;; i = (i + 1) & mask) {
                TagDispatch::Text& slot = entry.slots[i];
                if (!slot.text) {
                    slot.text = text;
                    slot.hash = hash;
                    slot.first =
                        static_cast<uint32_t>(groups.size());  // a group number until flattened
                    groups.emplace_back();
                    slot_of_group.push_back(i);
                    break;
                }
                if (slot.hash == hash &&
                    (slot.text == text || PyUnicode_Compare(slot.text, text) == 0))
                    break;
            }
            std::vector<uint32_t>& group = groups[entry.slots[i].first];
            if (group.empty() || group.back() != member)
                group.push_back(member);  // one check per member
        }
        for (size_t g = 0; g < groups.size(); ++g) {
            TagDispatch::Text& slot = entry.slots[slot_of_group[g]];
            slot.first = static_cast<uint32_t>(entry.members.size());
            slot.count = static_cast<uint32_t>(groups[g].size());
            entry.members.insert(entry.members.end(), groups[g].begin(), groups[g].end());
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(slot.text, &size);
            if (!utf8) {
                PyErr_Clear();  // a lone surrogate, which no JSON string holds
                continue;
            }
            entry.by_text.assign(std::string_view(utf8, static_cast<size_t>(size)),
                                 static_cast<uint32_t>(slot_of_group[g]));
        }
        entry.key_text.assign(key);
        l_->tag_dispatch.insert(SchemaNode::ident(n.a), std::move(entry));
        return true;
    }

    const ConstantPool& pool_;
    Precompute& t_;
    Lookups* l_;
    SchemaFacts facts_;
    PointerMap<uint8_t> visited_;
    StackFloor floor_;
    InterruptPoll poll_;
};

// The first tables, with their `Lookups`; or, given `lookups`, facts made again over them.
std::unique_ptr<Precompute> build_precompute(const ValidatorObject* v,
                                             const Lookups* lookups = nullptr) {
    auto tables = std::make_unique<Precompute>();
    Lookups* made = lookups ? nullptr : (tables->own_lookups = std::make_unique<Lookups>()).get();
    tables->lookups = lookups ? lookups : made;
    TableBuilder builder(v->payload.pool, v->payload.definitions, *tables, made);
    const NodeFacts root = builder.facts().of(v->payload.root);
    tables->root_quiet = root.quiet;
    tables->root_converts = root.converts;
    tables->root_admits_json = root.quiet && (root.every_json & JSON_SHAPES) == JSON_SHAPES;
    tables->root_monotone = root.monotone;
    tables->value_levels = builder.facts().max_value_levels();
    tables->definition_monotone.resize(v->payload.definitions.size());
    for (size_t i = 0; i < v->payload.definitions.size(); ++i)
        tables->definition_monotone[i] = builder.facts().of_definition(i).monotone;
    builder.node(v->payload.root);
    for (const auto& d : v->payload.definitions) builder.node(d);
    // The sets stand in a map that moves them as it grows: each union's facts point at its sets
    // once all are made.
    tables->union_facts.for_each([&](uintptr_t members, UnionFacts& facts) {
        facts.literals = tables->lookups->literals(members);
        if (facts.literals)
            facts.literal_route = facts.by_shape_known ? facts.literals->shapes : shape::ALL;
    });
    tables->relied_on = builder.facts().take_reliances();
    if (made)
        made->record_keys.for_each([&](uintptr_t, const RecordKeys& entry) {
            for (const auto& k : entry.keys) made->field_names.push_back(k.get());
        });
    return tables;
}

// Guards the validator's latest tables (never held across a call into Python).
std::mutex replacing;

}  // namespace

const Precompute* ensure_precompute(ValidatorObject* v) {
    if (v->cell.is_ready()) return v->tables.load(std::memory_order_acquire);
    auto result = v->cell.run([v] {
        v->tables.store(build_precompute(v).release(), std::memory_order_release);
        return true;
    });
    if (result == py::OnceFlag::Result::Ready) return v->tables.load(std::memory_order_acquire);
    if (result == py::OnceFlag::Result::Reentered) return nullptr;
    internal_fault("building a validator's lookup tables failed");
}

// The first tables serve where every class they rest on answers as before, else the latest
// ones, else new facts, which become the latest unless another thread put others there
// meanwhile. Classes are read outside the lock, which only takes and puts the latest.
const Precompute* holding_tables(ValidatorObject* v, const Precompute* first,
                                 std::shared_ptr<const Precompute>& held) {
    if (first->hold(true)) return first;
    std::shared_ptr<const Precompute> latest;
    {
        std::lock_guard<std::mutex> lock(replacing);
        latest = v->latest;
    }
    if (latest && latest->hold(true)) {
        held = std::move(latest);
        return held.get();
    }
    std::shared_ptr<const Precompute> made = build_precompute(v, first->lookups);
    {
        std::lock_guard<std::mutex> lock(replacing);
        if (v->latest == latest) v->latest = made;
    }
    latest.reset();  // facts replaced go with the last walk holding them, outside the lock
    held = std::move(made);
    return held.get();
}

void destroy_tables(ValidatorObject* v) noexcept {
    v->latest.~shared_ptr();
    delete v->tables.load(std::memory_order_relaxed);
}

int traverse_precompute(const Precompute* tables, visitproc visit, void* arg) {
    int result = 0;
    tables->lookups->attribute_names.for_each([&](uintptr_t, const std::vector<py::Ref>& names) {
        for (const auto& n : names)
            if (result == 0) result = visit(n.get(), arg);
    });
    tables->lookups->record_keys.for_each([&](uintptr_t, const RecordKeys& entry) {
        for (const auto& k : entry.keys)
            if (result == 0) result = visit(k.get(), arg);
    });
    return result;
}

}  // namespace kestrune
