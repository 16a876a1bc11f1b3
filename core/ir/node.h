// Schema nodes: the immutable tree every compiled schema is made of, and its shared storage.
//
// Layout. A `SchemaNode` is a 32-byte value: kind, flag, one payload word (pool index,
// definition index or placeholder id) and two pointers to shared allocations whose element type
// the kind fixes:
//
//   Sequence             a = prefix node list       b = tail (single node, may be null)
//   Set                  a = element (single node)
//   Record               a = field list             b = clause list
//   Union, Intersection  a = member node list
//   Complement           a = inner (single node)
//   Object               a = attribute field list
//   Refinement           a = base (single node)     b = constraint list
//
// A shared allocation is a `SharedHeader` followed by `count` elements. Counts are atomic
// because finished trees are shared between threads through validators; the weak count exists
// only for the per-thread interner, whose slots must survive a node dying on another thread.
// All strong references together hold one weak reference, so memory is freed when the last weak
// reference goes, and elements are destroyed when the last strong one goes.
//
// A zero-filled node is the canonical anything, so a default-constructed node needs no setup.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/hash.h"
#include "core/util/interrupt.h"

namespace kestrune::ir {

enum class NodeKind : uint8_t {
    Anything = 0,
    Nothing = 1,
    None = 2,
    Bool = 3,
    Int = 4,
    Float = 5,
    Str = 6,
    Bytes = 7,
    Literal = 8,
    Sequence = 9,
    Set = 10,
    Record = 11,
    Union = 12,
    Intersection = 13,
    Complement = 14,
    Instance = 15,
    Object = 16,
    Refinement = 17,
    BackEdge = 18,
    Placeholder = 19,
    // Never stands in a tree: the answer "unchanged" of a copy-on-write rewrite.
    Unchanged = 255,
};

inline constexpr uint8_t FLAG_ANY = 1;        // Anything written `Any`
inline constexpr uint8_t FLAG_TUPLE = 1;      // Sequence
inline constexpr uint8_t FLAG_FROZENSET = 1;  // Set

enum class SharedType : uint8_t { Node, NodeList, FieldList, ClauseList, ConstraintList, Text };

struct alignas(8) SharedHeader {
    std::atomic<uint32_t> strong;
    std::atomic<uint32_t> weak;
    uint32_t count;
    SharedType type;

    void* data() { return this + 1; }
    const void* data() const { return this + 1; }
};
static_assert(sizeof(SharedHeader) == 16);

void shared_release(SharedHeader* h) noexcept;
void shared_release_weak(SharedHeader* h) noexcept;
inline void shared_retain(SharedHeader* h) noexcept {
    if (h) h->strong.fetch_add(1, std::memory_order_relaxed);
}
// Raises the strong count unless it is 0 (the allocation is dead); the interner's upgrade.
bool shared_try_upgrade(SharedHeader* h) noexcept;
inline void shared_retain_weak(SharedHeader* h) noexcept {
    h->weak.fetch_add(1, std::memory_order_relaxed);
}
// Allocates a header with room for `count` elements of `elem_size`; strong 1, weak 1.
SharedHeader* shared_allocate(SharedType type, uint32_t count, size_t elem_size);

// A strong reference to a shared allocation of `T` elements.
template <class T>
class Shared {
public:
    Shared() = default;
    explicit Shared(SharedHeader* adopted) : h_(adopted) {}
    Shared(const Shared& o) : h_(o.h_) { shared_retain(h_); }
    Shared(Shared&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Shared& operator=(Shared o) noexcept {
        std::swap(h_, o.h_);
        return *this;
    }
    ~Shared() {
        if (h_) shared_release(h_);
    }

    explicit operator bool() const { return h_ != nullptr; }
    SharedHeader* header() const { return h_; }
    SharedHeader* release() { return std::exchange(h_, nullptr); }
    uint32_t size() const { return h_ ? h_->count : 0; }
    const T* data() const { return h_ ? static_cast<const T*>(h_->data()) : nullptr; }
    const T& operator[](size_t i) const { return data()[i]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    std::span<const T> span() const { return {data(), size()}; }
    // The identity fed to hashes and compared by the interner: the address of the data.
    uintptr_t identity() const { return h_ ? reinterpret_cast<uintptr_t>(h_->data()) : 0; }

private:
    SharedHeader* h_ = nullptr;
};

struct SchemaNode;
struct RecordField;
struct RecordClause;
struct Constraint;

using NodeRef = Shared<SchemaNode>;  // a single shared node (count 1)
using NodeList = Shared<SchemaNode>;
using FieldList = Shared<RecordField>;
using ClauseList = Shared<RecordClause>;
using ConstraintList = Shared<Constraint>;
using KeyText = Shared<char>;

struct SchemaNode {
    NodeKind kind = NodeKind::Anything;
    uint8_t flag = 0;
    uint64_t word = 0;
    SharedHeader* a = nullptr;
    SharedHeader* b = nullptr;

    SchemaNode() = default;
    SchemaNode(NodeKind k, uint8_t f = 0) : kind(k), flag(f) {}
    SchemaNode(const SchemaNode& o) : kind(o.kind), flag(o.flag), word(o.word), a(o.a), b(o.b) {
        shared_retain(a);
        shared_retain(b);
    }
    SchemaNode(SchemaNode&& o) noexcept
        : kind(o.kind),
          flag(o.flag),
          word(o.word),
          a(std::exchange(o.a, nullptr)),
          b(std::exchange(o.b, nullptr)) {
        o.kind = NodeKind::Anything;
        o.flag = 0;
        o.word = 0;
    }
    SchemaNode& operator=(SchemaNode o) noexcept {
        swap(o);
        return *this;
    }
    ~SchemaNode() {
        if (a) shared_release(a);
        if (b) shared_release(b);
    }
    void swap(SchemaNode& o) noexcept {
        std::swap(kind, o.kind);
        std::swap(flag, o.flag);
        std::swap(word, o.word);
        std::swap(a, o.a);
        std::swap(b, o.b);
    }

    // Leaf constructors.
    static SchemaNode leaf(NodeKind k, uint8_t f = 0) { return SchemaNode(k, f); }
    static SchemaNode with_word(NodeKind k, uint64_t w) {
        SchemaNode n(k);
        n.word = w;
        return n;
    }
    static SchemaNode anything() { return SchemaNode(); }
    static SchemaNode any_written() { return SchemaNode(NodeKind::Anything, FLAG_ANY); }
    static SchemaNode nothing() { return SchemaNode(NodeKind::Nothing); }
    static SchemaNode literal(uint64_t pool_index) {
        return with_word(NodeKind::Literal, pool_index);
    }
    static SchemaNode instance(uint64_t pool_index) {
        return with_word(NodeKind::Instance, pool_index);
    }
    static SchemaNode back_edge(uint64_t def_index) {
        return with_word(NodeKind::BackEdge, def_index);
    }
    static SchemaNode placeholder(uint64_t id) { return with_word(NodeKind::Placeholder, id); }
    // Composite constructors adopting already-built shared children; normal forms are the
    // business of the constructors in normal_form.h, these only assemble.
    static SchemaNode sequence(uint8_t tuple_flag, NodeList prefix, NodeRef tail) {
        SchemaNode n(NodeKind::Sequence, tuple_flag);
        n.a = prefix.release();
        n.b = tail.release();
        return n;
    }
    static SchemaNode single_child(NodeKind k, uint8_t f, NodeRef child) {
        SchemaNode n(k, f);
        n.a = child.release();
        return n;
    }
    static SchemaNode record(FieldList fields, ClauseList clauses) {
        SchemaNode n(NodeKind::Record);
        n.a = fields.release();
        n.b = clauses.release();
        return n;
    }
    static SchemaNode members(NodeKind k, NodeList list) {
        SchemaNode n(k);
        n.a = list.release();
        return n;
    }
    static SchemaNode object(FieldList attrs) {
        SchemaNode n(NodeKind::Object);
        n.a = attrs.release();
        return n;
    }
    static SchemaNode refinement(NodeRef base, ConstraintList constraints) {
        SchemaNode n(NodeKind::Refinement);
        n.a = base.release();
        n.b = constraints.release();
        return n;
    }

    // Typed views of the payload; each is valid only for the kinds named in the layout above.
    std::span<const SchemaNode> prefix() const { return view<SchemaNode>(a); }
    const SchemaNode* tail() const {
        return b ? static_cast<const SchemaNode*>(b->data()) : nullptr;
    }
    const SchemaNode& element() const { return *static_cast<const SchemaNode*>(a->data()); }
    const SchemaNode& inner() const { return element(); }
    const SchemaNode& base() const { return element(); }
    std::span<const SchemaNode> member_nodes() const { return view<SchemaNode>(a); }
    std::span<const RecordField> fields() const { return view<RecordField>(a); }
    std::span<const RecordField> attributes() const { return view<RecordField>(a); }
    std::span<const RecordClause> clauses() const { return view<RecordClause>(b); }
    std::span<const Constraint> constraints() const { return view<Constraint>(b); }

    // Shared handles to the same children (take a further reference).
    NodeList prefix_list() const { return share<SchemaNode>(a); }
    NodeRef tail_ref() const { return share<SchemaNode>(b); }
    NodeRef child_ref() const { return share<SchemaNode>(a); }
    NodeList member_list() const { return share<SchemaNode>(a); }
    FieldList field_list() const { return share<RecordField>(a); }
    ClauseList clause_list() const { return share<RecordClause>(b); }
    ConstraintList constraint_list() const { return share<Constraint>(b); }

    static uintptr_t ident(const SharedHeader* h) {
        return h ? reinterpret_cast<uintptr_t>(h->data()) : 0;
    }

    bool is_anything() const { return kind == NodeKind::Anything; }

private:
    template <class T>
    static std::span<const T> view(const SharedHeader* h) {
        if (!h) return {};
        return {static_cast<const T*>(h->data()), h->count};
    }
    template <class T>
    static Shared<T> share(SharedHeader* h) {
        shared_retain(h);
        return Shared<T>(h);
    }
};
static_assert(sizeof(SchemaNode) == 32);

struct RecordField {
    SchemaNode value;
    KeyText key;
    uint8_t required = 1;

    std::string_view key_view() const { return {key.data(), key.size()}; }
};

struct RecordClause {
    SchemaNode key;
    SchemaNode value;
};

enum class ConstraintKind : uint8_t {
    Ge = 0,
    Gt = 1,
    Le = 2,
    Lt = 3,
    MinLength = 4,
    MaxLength = 5,
    MultipleOf = 6,
    Predicate = 7,
    Pattern = 8,
};

struct Constraint {
    ConstraintKind variant = ConstraintKind::Ge;
    uint64_t word = 0;    // pool index or count for variants 0 to 7
    std::string pattern;  // variant 8 only

    static Constraint of_word(ConstraintKind v, uint64_t w) { return Constraint{v, w, {}}; }
    static Constraint of_pattern(std::string text) {
        return Constraint{ConstraintKind::Pattern, 0, std::move(text)};
    }
};

// Building shared allocations (no interning; see interner.h for the interned forms).
// A text's length is counted in 32 bits: a longer one (a dict key of 4 GiB) throws
// std::bad_alloc rather than be cut.
KeyText make_key_text(std::string_view text);
// The same, copied a piece at a time with `poll` asked between two, for a text of many megabytes
// (which takes longer to copy than a signal may wait); the copy is whole whatever the poll says.
KeyText make_key_text(std::string_view text, InterruptPoll& poll);
NodeRef make_node_ref(SchemaNode node);
NodeList make_node_list(std::span<const SchemaNode> nodes);
FieldList make_field_list(std::vector<RecordField>&& fields);
ClauseList make_clause_list(std::vector<RecordClause>&& clauses);
ConstraintList make_constraint_list(std::vector<Constraint>&& constraints);

// The four relations over nodes.
bool nodes_equal(const SchemaNode& x, const SchemaNode& y);
int node_order(const SchemaNode& x, const SchemaNode& y);  // <0 less, 0 equal, >0 greater
bool shallow_node_eq(const SchemaNode& x, const SchemaNode& y);
void hash_node_shallow(const SchemaNode& node, MulRotHash& state);

int cmp_constraint(const Constraint& x, const Constraint& y);
int cmp_constraints(std::span<const Constraint> x, std::span<const Constraint> y);
bool constraint_eq(const Constraint& x, const Constraint& y);
bool constraints_eq(std::span<const Constraint> x, std::span<const Constraint> y);
int cmp_key_text(std::string_view x, std::string_view y);
bool fields_equal(std::span<const RecordField> x, std::span<const RecordField> y);

void dedup_nodes(std::vector<SchemaNode>& sorted);
void push_children(const SchemaNode& node, std::vector<const SchemaNode*>& stack);

// Stable sort: insertion sort up to 20 elements, a stable merge sort above; both give the
// same order, the small case just avoids the scratch buffer.
template <class T, class Less>
void stable_sort_small(std::vector<T>& v, Less less) {
    if (v.size() < 2) return;
    if (v.size() <= 20) {
        for (size_t i = 1; i < v.size(); ++i) {
            size_t j = i;
            while (j > 0 && less(v[i], v[j - 1])) --j;
            if (j != i) {
                T moving = std::move(v[i]);
                for (size_t k = i; k > j; --k) v[k] = std::move(v[k - 1]);
                v[j] = std::move(moving);
            }
        }
        return;
    }
    std::vector<T> scratch;
    scratch.reserve(v.size());
    for (auto& e : v) scratch.push_back(std::move(e));
    std::vector<T> buf(scratch.size());
    // Bottom-up merge sort between `scratch` and `buf`.
    size_t n = scratch.size();
    std::vector<T>* src = &scratch;
    std::vector<T>* dst = &buf;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                if (less((*src)[j], (*src)[i]))
                    (*dst)[k++] = std::move((*src)[j++]);
                else
                    (*dst)[k++] = std::move((*src)[i++]);
            }
            while (i < mid) (*dst)[k++] = std::move((*src)[i++]);
            while (j < hi) (*dst)[k++] = std::move((*src)[j++]);
        }
        std::swap(src, dst);
    }
    for (size_t i = 0; i < n; ++i) v[i] = std::move((*src)[i]);
}

}  // namespace kestrune::ir
