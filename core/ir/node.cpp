// Schema nodes: shared storage, structural equality, the canonical order and the shallow hash.
//
// Equality and order look at identity first: trees built through one thread's interner share
// their subtrees, so most comparisons end at a pointer test. Single-child steps (sequence tail,
// set element, complement inner) continue in a loop rather than a nested call; a comparison
// that descends into lists keeps the thread's stack floor and throws `StackExhausted` there.
#include "core/ir/node.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/util/stack.h"

namespace kestrune::ir {

namespace {

// Runs each element's destructor in place. The block itself is freed only when the last weak
// reference goes.
template <class T>
void destroy_elements(SharedHeader* h) {
    T* items = static_cast<T*>(h->data());
    for (uint32_t i = 0; i < h->count; ++i) items[i].~T();
}

}  // namespace

// Header and elements share one block. The strong owners together hold the initial weak reference,
// which `shared_release` gives up after destroying the elements. The elements are left
// unconstructed: the caller must construct all `count` of them before any release, since release
// destroys that many.
SharedHeader* shared_allocate(SharedType type, uint32_t count, size_t elem_size) {
    void* mem = ::operator new(sizeof(SharedHeader) + static_cast<size_t>(count) * elem_size);
    auto* h = static_cast<SharedHeader*>(mem);
    new (&h->strong) std::atomic<uint32_t>(1);
    new (&h->weak) std::atomic<uint32_t>(1);
    // Destruction and equality both read `count`, so it must equal the number of elements
    // constructed.
    h->count = count;
    h->type = type;
    return h;
}

void shared_release_weak(SharedHeader* h) noexcept {
    // The last weak reference frees the block. By then the elements were destroyed when the strong
    // count reached 0.
    if (h->weak.fetch_sub(1, std::memory_order_acq_rel) == 1)
        ::operator delete(static_cast<void*>(h));
}

void shared_release(SharedHeader* h) noexcept {
    // Only the call that takes the count from 1 to 0 goes on. acq_rel orders the other owners'
    // earlier accesses before the destruction below.
    if (h->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    switch (h->type) {
        case SharedType::Node:
        case SharedType::NodeList:
            destroy_elements<SchemaNode>(h);
            break;
        case SharedType::FieldList:
            destroy_elements<RecordField>(h);
            break;
        case SharedType::ClauseList:
            destroy_elements<RecordClause>(h);
            break;
        case SharedType::ConstraintList:
            destroy_elements<Constraint>(h);
            break;
        // Text holds plain bytes, so nothing is destroyed.
        case SharedType::Text:
            break;
    }
    // Drops the weak reference held for the strong owners. A cache slot's weak reference can still
    // keep the header readable, and it then shows a strong count of 0.
    shared_release_weak(h);
}

bool shared_try_upgrade(SharedHeader* h) noexcept {
    // On failure, compare_exchange_weak reloads `current`, so the loop retries with the latest
    // count and stops once another thread has dropped it to 0. A count of 0 is never raised, which
    // lets a cache recognise a dead entry.
    uint32_t current = h->strong.load(std::memory_order_relaxed);
    while (current != 0) {
        if (current == UINT32_MAX) std::abort();  // a count overflow cannot be recovered from
        if (h->strong.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            return true;
    }
    return false;
}

namespace {

// The element count is 32-bit, so longer text is refused with bad_alloc instead of being
// truncated.
SharedHeader* allocate_text(size_t size) {
    if (size > UINT32_MAX) throw std::bad_alloc();
    return shared_allocate(SharedType::Text, static_cast<uint32_t>(size), 1);
}

}  // namespace

KeyText make_key_text(std::string_view text) {
    SharedHeader* h = allocate_text(text.size());
    // An empty text skips the copy, so its data pointer never reaches memcpy.
    if (!text.empty()) std::memcpy(h->data(), text.data(), text.size());
    return KeyText(h);
}

KeyText make_key_text(std::string_view text, InterruptPoll& poll) {
    // A mebibyte takes about a millisecond, most of it the new pages' first touch.
    constexpr size_t PIECE = size_t{1} << 20;
    // The whole text is allocated first; only the copy is split into pieces.
    KeyText made(allocate_text(text.size()));
    char* out = static_cast<char*>(made.header()->data());
    for (size_t done = 0; done < text.size();) {
        const size_t piece = std::min(text.size() - done, PIECE);
        std::memcpy(out + done, text.data() + done, piece);
        done += piece;
        // The poll runs between pieces, never after the last. A 2.5 MiB text is copied as 1, 1 and
        // 0.5 MiB with two polls, and a text up to 1 MiB is copied with none.
        if (done < text.size()) poll.check_now();
    }
    return made;
}

NodeRef make_node_ref(SchemaNode node) {
    SharedHeader* h = shared_allocate(SharedType::Node, 1, sizeof(SchemaNode));
    // Moves the node into the block's single element.
    new (h->data()) SchemaNode(std::move(node));
    return NodeRef(h);
}

NodeList make_node_list(std::span<const SchemaNode> nodes) {
    SharedHeader* h = shared_allocate(SharedType::NodeList, static_cast<uint32_t>(nodes.size()),
                                      sizeof(SchemaNode));
    auto* out = static_cast<SchemaNode*>(h->data());
    // Copies each node, so the caller's span keeps its elements.
    for (size_t i = 0; i < nodes.size(); ++i) new (out + i) SchemaNode(nodes[i]);
    return NodeList(h);
}

template <class T>
static Shared<T> move_into_shared(SharedType type, std::vector<T>&& items) {
    SharedHeader* h = shared_allocate(type, static_cast<uint32_t>(items.size()), sizeof(T));
    T* out = static_cast<T*>(h->data());
    for (size_t i = 0; i < items.size(); ++i) new (out + i) T(std::move(items[i]));
    items.clear();
    return Shared<T>(h);
}

FieldList make_field_list(std::vector<RecordField>&& fields) {
    return move_into_shared(SharedType::FieldList, std::move(fields));
}
ClauseList make_clause_list(std::vector<RecordClause>&& clauses) {
    return move_into_shared(SharedType::ClauseList, std::move(clauses));
}
ConstraintList make_constraint_list(std::vector<Constraint>&& constraints) {
    return move_into_shared(SharedType::ConstraintList, std::move(constraints));
}

// ---------------------------------------------------------------------------------------------
// Equality

namespace {

// A comparison reads the stack floor only when it first descends into a list of children: most
// (a sort's, a deduplication's) end at the first node or follow a chain of single children in a
// loop, and never pay for reading it.
using DescentFloor = LazyStackFloor;

bool equal_below(const SchemaNode& x0, const SchemaNode& y0, DescentFloor& floor);

// The same list, or two null lists, are equal at once. A null list counts as holding no elements.
// The floor is read only when there are elements to descend into.
bool node_lists_equal(const SharedHeader* x, const SharedHeader* y, DescentFloor& floor) {
    if (x == y) return true;
    uint32_t nx = x ? x->count : 0, ny = y ? y->count : 0;
    if (nx != ny) return false;
    if (nx) floor.check();
    auto* a = static_cast<const SchemaNode*>(x->data());
    auto* b = static_cast<const SchemaNode*>(y->data());
    for (uint32_t i = 0; i < nx; ++i)
        if (!equal_below(a[i], b[i], floor)) return false;
    return true;
}

// Same order as in the interner: size first, then a shared text, then the bytes.
bool key_texts_equal(const KeyText& x, const KeyText& y) {
    if (x.size() != y.size()) return false;
    if (x.header() == y.header()) return true;
    return std::memcmp(x.data(), y.data(), x.size()) == 0;
}

// Equal sizes on the same storage mean the same fields. Within a field, the flag and key come
// before the value, which is the only part that recurses.
bool field_spans_equal(std::span<const RecordField> x, std::span<const RecordField> y,
                       DescentFloor& floor) {
    if (x.size() != y.size()) return false;
    if (x.data() == y.data()) return true;
    if (!x.empty()) floor.check();
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].required != y[i].required) return false;
        if (!key_texts_equal(x[i].key, y[i].key)) return false;
        if (!equal_below(x[i].value, y[i].value, floor)) return false;
    }
    return true;
}

// Compares each clause's key before its value and stops at the first difference.
bool clauses_equal(std::span<const RecordClause> x, std::span<const RecordClause> y,
                   DescentFloor& floor) {
    if (x.size() != y.size()) return false;
    if (x.data() == y.data()) return true;
    if (!x.empty()) floor.check();
    for (size_t i = 0; i < x.size(); ++i)
        if (!equal_below(x[i].key, y[i].key, floor) || !equal_below(x[i].value, y[i].value, floor))
            return false;
    return true;
}

// Trees that are equal but not shared are compared down to their depth: the floor, checked
// before each descent into children, stops that before the stack does.
bool equal_below(const SchemaNode& x0, const SchemaNode& y0, DescentFloor& floor) {
    const SchemaNode* x = &x0;
    const SchemaNode* y = &y0;
    // The loop replaces recursion for single-child steps. A long chain of sequence tails or nested
    // complements therefore uses constant stack and never checks the floor.
    for (;;) {
        if (x == y) return true;
        if (x->kind != y->kind) return false;
        switch (x->kind) {
            case NodeKind::Literal:
            case NodeKind::Instance:
            case NodeKind::BackEdge:
            case NodeKind::Placeholder:
                // These kinds are equal exactly when their payload words are.
                return x->word == y->word;
            case NodeKind::Sequence: {
                if (x->flag != y->flag) return false;
                // `a` holds the prefix and `b` the tail. Once the prefixes match, a missing tail
                // on either side decides the result, and the same tail allocation means equal.
                if (!node_lists_equal(x->a, y->a, floor)) return false;
                if (!x->b || !y->b) return !x->b && !y->b;
                if (x->b == y->b) return true;
                x = x->tail();
                y = y->tail();
                continue;
            }
            // Set differs from Complement only by its flag. Both then continue with their one
            // child, or stop when that child is the same allocation.
            case NodeKind::Set:
                if (x->flag != y->flag) return false;
                [[fallthrough]];
            case NodeKind::Complement:
                if (x->a == y->a) return true;
                x = &x->element();
                y = &y->element();
                continue;
            case NodeKind::Record:
                // Fields come first, then clauses; each part is compared deeply only when its
                // allocations differ.
                return (x->a == y->a || field_spans_equal(x->fields(), y->fields(), floor)) &&
                       (x->b == y->b || clauses_equal(x->clauses(), y->clauses(), floor));
            case NodeKind::Object:
                return x->a == y->a || field_spans_equal(x->attributes(), y->attributes(), floor);
            case NodeKind::Union:
            case NodeKind::Intersection:
                return node_lists_equal(x->a, y->a, floor);
            case NodeKind::Refinement:
                // Only the base descends, so only it checks the floor. The constraints are flat
                // and compared by value.
                if (x->a != y->a) {
                    floor.check();
                    if (!equal_below(x->base(), y->base(), floor)) return false;
                }
                return constraints_eq(x->constraints(), y->constraints());
            default:
                return true;  // kinds 0 to 7 carry nothing compared here (the flag is ignored)
        }
    }
}

}  // namespace

// Each public entry starts a new floor, which is read lazily on the first descent.
bool fields_equal(std::span<const RecordField> x, std::span<const RecordField> y) {
    DescentFloor floor;
    return field_spans_equal(x, y, floor);
}

bool constraint_eq(const Constraint& x, const Constraint& y) {
    if (x.variant != y.variant) return false;
    // Pattern constraints compare their text; every other variant compares its word.
    if (x.variant == ConstraintKind::Pattern) return x.pattern == y.pattern;
    return x.word == y.word;
}

bool constraints_eq(std::span<const Constraint> x, std::span<const Constraint> y) {
    // Same storage and the same length mean equal without reading any element.
    if (x.data() == y.data() && x.size() == y.size()) return true;
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (!constraint_eq(x[i], y[i])) return false;
    return true;
}

bool nodes_equal(const SchemaNode& x, const SchemaNode& y) {
    DescentFloor floor;
    return equal_below(x, y, floor);
}

// ---------------------------------------------------------------------------------------------
// Order

namespace {

// Three-way comparison that returns -1, 0 or 1.
int cmp_u64(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int order_below(const SchemaNode& x0, const SchemaNode& y0, DescentFloor& floor);

// Compares the common prefix element by element, then puts the shorter span first: [A, B] against
// [A, B, C] matches two elements and returns -1 from the sizes. Spans on the same storage skip the
// elements but still compare sizes.
int cmp_node_spans(std::span<const SchemaNode> x, std::span<const SchemaNode> y,
                   DescentFloor& floor) {
    if (x.data() != y.data()) {
        size_t n = std::min(x.size(), y.size());
        if (n) floor.check();
        for (size_t i = 0; i < n; ++i)
            if (int c = order_below(x[i], y[i], floor)) return c;
    }
    return cmp_u64(x.size(), y.size());
}

// Key bytes come first, then the value, then `required`, where false sorts before true.
int cmp_field(const RecordField& x, const RecordField& y, DescentFloor& floor) {
    if (int c = cmp_key_text(x.key_view(), y.key_view())) return c;
    if (int c = order_below(x.value, y.value, floor)) return c;
    return cmp_u64(x.required, y.required);
}

int cmp_field_spans(std::span<const RecordField> x, std::span<const RecordField> y,
                    DescentFloor& floor) {
    if (x.data() != y.data()) {
        size_t n = std::min(x.size(), y.size());
        if (n) floor.check();
        for (size_t i = 0; i < n; ++i)
            if (int c = cmp_field(x[i], y[i], floor)) return c;
    }
    return cmp_u64(x.size(), y.size());
}

// As for equality, the floor bounds a comparison that runs down two deep, unshared trees.
int order_below(const SchemaNode& x0, const SchemaNode& y0, DescentFloor& floor) {
    const SchemaNode* x = &x0;
    const SchemaNode* y = &y0;
    // Same loop as equality, but it returns a sign. Different kinds order by their enum value.
    for (;;) {
        if (x == y) return 0;
        if (x->kind != y->kind) return x->kind < y->kind ? -1 : 1;
        switch (x->kind) {
            case NodeKind::Literal:
            case NodeKind::Instance:
            case NodeKind::BackEdge:
            case NodeKind::Placeholder:
                return cmp_u64(x->word, y->word);
            case NodeKind::Sequence: {
                if (x->flag != y->flag) return x->flag < y->flag ? -1 : 1;
                if (int c = cmp_node_spans(x->prefix(), y->prefix(), floor)) return c;
                // A sequence without a tail sorts before one with a tail: x without and y with
                // gives 0 - 1 = -1.
                if (!x->b || !y->b) return (x->b ? 1 : 0) - (y->b ? 1 : 0);
                if (x->b == y->b) return 0;
                x = x->tail();
                y = y->tail();
                continue;
            }
            case NodeKind::Set:
                if (x->flag != y->flag) return x->flag < y->flag ? -1 : 1;
                [[fallthrough]];
            case NodeKind::Complement:
                if (x->a == y->a) return 0;
                x = &x->element();
                y = &y->element();
                continue;
            case NodeKind::Record: {
                // Fields decide first. Clauses, key before value, decide only on a tie, and then
                // the shorter clause list comes first.
                if (int c = cmp_field_spans(x->fields(), y->fields(), floor)) return c;
                auto cx = x->clauses(), cy = y->clauses();
                if (cx.data() != cy.data()) {
                    size_t n = std::min(cx.size(), cy.size());
                    if (n) floor.check();
                    for (size_t i = 0; i < n; ++i) {
                        if (int c = order_below(cx[i].key, cy[i].key, floor)) return c;
                        if (int c = order_below(cx[i].value, cy[i].value, floor)) return c;
                    }
                }
                return cmp_u64(cx.size(), cy.size());
            }
            case NodeKind::Object:
                return cmp_field_spans(x->attributes(), y->attributes(), floor);
            case NodeKind::Union:
            case NodeKind::Intersection:
                return cmp_node_spans(x->member_nodes(), y->member_nodes(), floor);
            case NodeKind::Refinement:
                // The base decides first; the constraints break a tie.
                if (x->a != y->a) {
                    floor.check();
                    if (int c = order_below(x->base(), y->base(), floor)) return c;
                }
                return cmp_constraints(x->constraints(), y->constraints());
            default:
                // Kinds with nothing compared are equal, as in `equal_below`.
                return 0;
        }
    }
}

}  // namespace

// memcmp compares the bytes as unsigned, so "b" sorts after "abc". On a common prefix the shorter
// text comes first, so "ab" sorts before "abc". Zero common length skips memcmp.
int cmp_key_text(std::string_view x, std::string_view y) {
    size_t n = std::min(x.size(), y.size());
    if (n) {
        int c = std::memcmp(x.data(), y.data(), n);
        if (c) return c < 0 ? -1 : 1;
    }
    return cmp_u64(x.size(), y.size());
}

// Variant first, then the pattern text for Pattern or the word for every other variant.
int cmp_constraint(const Constraint& x, const Constraint& y) {
    if (x.variant != y.variant) return x.variant < y.variant ? -1 : 1;
    if (x.variant == ConstraintKind::Pattern) return cmp_key_text(x.pattern, y.pattern);
    return cmp_u64(x.word, y.word);
}

int cmp_constraints(std::span<const Constraint> x, std::span<const Constraint> y) {
    if (x.data() == y.data() && x.size() == y.size()) return 0;
    size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i)
        if (int c = cmp_constraint(x[i], y[i])) return c;
    return cmp_u64(x.size(), y.size());
}

int node_order(const SchemaNode& x, const SchemaNode& y) {
    DescentFloor floor;
    return order_below(x, y, floor);
}

// ---------------------------------------------------------------------------------------------
// Identity equality and the shallow hash

bool shallow_node_eq(const SchemaNode& x, const SchemaNode& y) {
    // Compares payload words and child allocations only and never descends, so nodes whose
    // children are equal but separately allocated differ here. Any pair equal here also feeds
    // equal words to `hash_node_shallow`, which the interner's slot choice relies on.
    if (x.kind != y.kind) return false;
    switch (x.kind) {
        case NodeKind::Anything:
            return x.flag == y.flag;
        case NodeKind::Literal:
        case NodeKind::Instance:
        case NodeKind::BackEdge:
        case NodeKind::Placeholder:
            return x.word == y.word;
        case NodeKind::Union:
        case NodeKind::Intersection:
        case NodeKind::Complement:
        case NodeKind::Object:
            return x.a == y.a;
        case NodeKind::Sequence:
        case NodeKind::Set:
            return x.flag == y.flag && x.a == y.a && x.b == y.b;
        case NodeKind::Record:
        case NodeKind::Refinement:
            return x.a == y.a && x.b == y.b;
        default:
            return true;
    }
}

void hash_node_shallow(const SchemaNode& n, MulRotHash& h) {
    // The kind goes in first, so different kinds with the same payload feed different words.
    h.add(static_cast<uint64_t>(n.kind));
    switch (n.kind) {
        case NodeKind::Anything:
            h.add(n.flag);
            break;
        case NodeKind::Literal:
        case NodeKind::Instance:
        case NodeKind::BackEdge:
        case NodeKind::Placeholder:
            h.add(n.word);
            break;
        case NodeKind::Sequence:
            h.add(n.flag);
            h.add(SchemaNode::ident(n.a));
            h.add(SchemaNode::ident(n.b));
            break;
        case NodeKind::Set:
            h.add(n.flag);
            h.add(SchemaNode::ident(n.a));
            break;
        case NodeKind::Record:
        case NodeKind::Refinement:
            h.add(SchemaNode::ident(n.a));
            h.add(SchemaNode::ident(n.b));
            break;
        case NodeKind::Union:
        case NodeKind::Intersection:
        case NodeKind::Complement:
        case NodeKind::Object:
            h.add(SchemaNode::ident(n.a));
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Small tools

void dedup_nodes(std::vector<SchemaNode>& v) {
    // Removes runs of adjacent equal nodes and keeps the first of each run, so only a sorted
    // vector loses all duplicates. [A, A, B, A] becomes [A, B, A]: the second A is skipped, B
    // moves to index 1, the last A moves to index 2, and the vector is cut to three.
    if (v.size() < 2) return;
    size_t kept = 1;
    for (size_t i = 1; i < v.size(); ++i) {
        // Compares with the last kept node, not the previous input, so a run of any length
        // collapses to one node.
        if (nodes_equal(v[i], v[kept - 1])) continue;
        if (i != kept) v[kept] = std::move(v[i]);
        ++kept;
    }
    v.resize(kept);
}

// Pushes pointers to the node's direct children for an explicit-stack walk. They point into shared
// storage and are valid only while `n` is alive.
void push_children(const SchemaNode& n, std::vector<const SchemaNode*>& stack) {
    switch (n.kind) {
        case NodeKind::Sequence:
            // Prefix items are pushed before the tail, so a last-in-first-out walk visits the tail
            // first.
            for (const auto& item : n.prefix()) stack.push_back(&item);
            if (n.b) stack.push_back(n.tail());
            break;
        case NodeKind::Set:
        case NodeKind::Complement:
        case NodeKind::Refinement:
            stack.push_back(&n.element());
            break;
        case NodeKind::Record:
            for (const auto& f : n.fields()) stack.push_back(&f.value);
            for (const auto& c : n.clauses()) {
                stack.push_back(&c.key);
                stack.push_back(&c.value);
            }
            break;
        case NodeKind::Union:
        case NodeKind::Intersection:
            for (const auto& m : n.member_nodes()) stack.push_back(&m);
            break;
        case NodeKind::Object:
            for (const auto& f : n.attributes()) stack.push_back(&f.value);
            break;
        default:
            break;
    }
}

}  // namespace kestrune::ir
