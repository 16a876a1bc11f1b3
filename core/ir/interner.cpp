// Per-thread interning caches, the process-wide shared lists and the scratch pools.
//
// Thread-local lifetime. A `thread_local` object with a destructor cannot tell a caller whether
// it was already destroyed, so each cache keeps its life state in a trivially destructible
// thread-local record (which stays readable through teardown) and registers a separate
// thread-local reaper on first use. The reaper releases the slots' weak references, frees the
// table and marks the record destroyed; a later call faults instead of touching freed memory.
//
// Weak slots. A slot holds one weak reference, which keeps the header (counts and element count)
// readable but not the elements. The lookup raises the strong count by compare-and-swap unless
// it is 0; only then are the elements read for the hit test. The element count beside the slot
// lets a list lookup skip the upgrade when the counts differ.
#include "core/ir/interner.h"

#include <string>

#include "core/util/fault.h"

namespace kestrune::ir {

namespace {

// Life of a per-thread cache or pool. NotCreated and Destroyed both leave the table pointer null,
// so only this state tells a first use from a use after teardown.
enum class Life : uint8_t { NotCreated, Alive, Destroyed };

// One cache entry. `h` carries one weak reference owned by the slot, or is null while the slot was
// never filled. `count` is the element count the entry was built with, and it is compared before
// any atomic work.
struct Slot {
    SharedHeader* h = nullptr;
    uint32_t count = 0;
};

// Trivially destructible, so thread teardown runs no code on it, and the reaper and later callers
// can still read `life` after the table is freed. `borrowed` is set only while `intern_in` works
// on the table.
struct CacheRecord {
    Slot* slots = nullptr;
    Life life = Life::NotCreated;
    bool borrowed = false;
};

// Indices into `t_caches` and `CACHE_NAMES`; both arrays must keep this order.
enum CacheId : int {
    NODE_CACHE = 0,
    NODE_LIST_CACHE = 1,
    FIELD_LIST_CACHE = 2,
    CLAUSE_LIST_CACHE = 3
};

const char* const CACHE_NAMES[4] = {"node", "node-list", "field-list", "clause-list"};

thread_local CacheRecord t_caches[4];

// There is one instantiation per cache, so each cache's reaper is a distinct thread-local object,
// created only when that cache is first reached on the thread.
template <int Which>
struct CacheReaper {
    ~CacheReaper() {
        CacheRecord& c = t_caches[Which];
        // Each filled slot gives back its weak reference. A header whose strong count already
        // reached 0 is freed here if this was its last weak reference.
        for (uint32_t i = 0; i < INTERNER_SLOTS; ++i)
            if (c.slots[i].h) shared_release_weak(c.slots[i].h);
        delete[] c.slots;
        c.slots = nullptr;
        c.life = Life::Destroyed;
    }
};

template <int Which>
void register_reaper() {
    // Constructed the first time control passes this declaration on a thread and destroyed at that
    // thread's exit, which is what frees the table.
    static thread_local CacheReaper<Which> reaper;
    (void)&reaper;
}

// Returns this thread's table, creating it on first use. The state becomes Alive before the reaper
// is registered, so the reaper always finds a table to free.
Slot* reach_cache(int which) {
    CacheRecord& c = t_caches[which];
    if (c.life == Life::Alive) return c.slots;
    if (c.life == Life::Destroyed)
        internal_fault(std::string("interning on a thread whose ") + CACHE_NAMES[which] +
                       " cache was already torn down");
    c.slots = new Slot[INTERNER_SLOTS]();
    c.life = Life::Alive;
    // The reaper's index must be a template argument, so the runtime id is mapped to a constant
    // here. Any id other than the first three gets the clause-list reaper.
    switch (which) {
        case NODE_CACHE:
            register_reaper<NODE_CACHE>();
            break;
        case NODE_LIST_CACHE:
            register_reaper<NODE_LIST_CACHE>();
            break;
        case FIELD_LIST_CACHE:
            register_reaper<FIELD_LIST_CACHE>();
            break;
        default:
            register_reaper<CLAUSE_LIST_CACHE>();
            break;
    }
    return c.slots;
}

// A scope guard. A reentrant use of one cache on the same thread, such as a `build` that interns
// into the cache it was called from, becomes an internal fault instead of a slot rewritten under
// the caller.
class CacheBorrow {
public:
    explicit CacheBorrow(int which) : c_(t_caches[which]) {
        if (c_.borrowed)
            internal_fault(std::string("second borrow of the ") + CACHE_NAMES[which] +
                           " interning cache");
        c_.borrowed = true;
    }
    ~CacheBorrow() { c_.borrowed = false; }
    CacheBorrow(const CacheBorrow&) = delete;
    CacheBorrow& operator=(const CacheBorrow&) = delete;

private:
    CacheRecord& c_;
};

// The interning call shared by the four caches: `hit` compares a live cached allocation with the
// new value, `build` makes the new allocation on a miss.
template <class Hit, class Build>
SharedHeader* intern_in(int which, uint64_t hash, uint32_t count, Hit&& hit, Build&& build) {
    // The cache is reached before the borrow is taken, so the fault for a torn-down cache fires
    // first.
    Slot* table = reach_cache(which);
    CacheBorrow borrow(which);
    // INTERNER_SLOTS is a power of two, so the mask keeps the low ten bits: a hash of 0x12345
    // picks slot 0x345, that is 837.
    Slot& slot = table[hash & (INTERNER_SLOTS - 1)];
    // The count test skips the atomic upgrade for lists of another length. A successful upgrade
    // gives this call a strong reference, which is the one returned on a hit; if the hit test
    // fails, that reference is dropped again.
    if (slot.h && slot.count == count && shared_try_upgrade(slot.h)) {
        if (hit(slot.h)) return slot.h;
        shared_release(slot.h);
    }
    // On a miss or a dead entry, the new allocation starts with the caller's strong reference. The
    // slot takes its own weak reference before dropping the old entry's, so it never points at a
    // header it does not hold.
    SharedHeader* fresh = build();
    shared_retain_weak(fresh);
    if (slot.h) shared_release_weak(slot.h);
    slot.h = fresh;
    slot.count = count;
    return fresh;
}

// Start of the elements stored after a header. They may be read only while a strong reference is
// held.
template <class T>
const T* elements(const SharedHeader* h) {
    return static_cast<const T*>(h->data());
}

uint64_t hash_node_words(const SchemaNode& n) {
    MulRotHash h;
    hash_node_shallow(n, h);
    return h.finish();
}

// Only the count and the first four nodes are hashed. Two six-node lists that differ only in their
// fifth node therefore share a slot; the hit test tells them apart, and the newer list replaces
// the older one.
uint64_t hash_node_list(std::span<const SchemaNode> nodes) {
    MulRotHash h;
    h.add(nodes.size());
    size_t n = std::min<size_t>(nodes.size(), 4);
    for (size_t i = 0; i < n; ++i) hash_node_shallow(nodes[i], h);
    return h.finish();
}

// As for node lists, only the count and the first four fields are hashed. A key contributes the
// hash of its bytes, not its allocation, so equal keys held in distinct texts hash alike.
uint64_t hash_field_list(std::span<const RecordField> fields) {
    MulRotHash h;
    h.add(fields.size());
    size_t n = std::min<size_t>(fields.size(), 4);
    for (size_t i = 0; i < n; ++i) {
        h.add(hash_bytes_word(fields[i].key.data(), fields[i].key.size()));
        h.add(fields[i].required);
        hash_node_shallow(fields[i].value, h);
    }
    return h.finish();
}

uint64_t hash_clause_list(std::span<const RecordClause> clauses) {
    MulRotHash h;
    h.add(clauses.size());
    size_t n = std::min<size_t>(clauses.size(), 4);
    for (size_t i = 0; i < n; ++i) {
        hash_node_shallow(clauses[i].key, h);
        hash_node_shallow(clauses[i].value, h);
    }
    return h.finish();
}

// Sizes decide first. Then a shared allocation, or two empty texts, are equal without reading
// data; otherwise the bytes are compared.
bool same_key_text(const KeyText& x, const KeyText& y) {
    if (x.size() != y.size()) return false;
    return x.header() == y.header() || x.size() == 0 ||
           std::memcmp(x.data(), y.data(), x.size()) == 0;
}

// Takes the strong reference out of the handle without dropping it. The count never returns to 0,
// so the allocation lives for the rest of the process.
template <class T>
SharedHeader* forever(Shared<T> list) {
    return list.release();
}

// Adds a strong reference for the caller, which the returned handle then owns.
template <class T>
Shared<T> share_forever(SharedHeader* h) {
    shared_retain(h);
    return Shared<T>(h);
}

}  // namespace

// Uses the same mask as `intern_in`, so this is the slot `intern_node` would read for this node.
uint32_t node_slot(const SchemaNode& node) { return hash_node_words(node) & (INTERNER_SLOTS - 1); }
uint32_t node_list_slot(std::span<const SchemaNode> nodes) {
    return hash_node_list(nodes) & (INTERNER_SLOTS - 1);
}

// The hit test reads `node` before `build` may move from it. `build` runs only after the hit test
// has failed or was skipped.
NodeRef intern_node(SchemaNode node) {
    uint64_t hash = hash_node_words(node);
    SharedHeader* h = intern_in(
        NODE_CACHE, hash, 1,
        [&](SharedHeader* cached) { return shallow_node_eq(*elements<SchemaNode>(cached), node); },
        [&] { return make_node_ref(std::move(node)).release(); });
    return NodeRef(h);
}

NodeList intern_node_slice(std::span<const SchemaNode> nodes) {
    // The empty list is never interned: every empty request gets the one shared list.
    if (nodes.empty()) return empty_node_list();
    uint64_t hash = hash_node_list(nodes);
    // Cast to 32 bits to match the slot's count field.
    auto count = static_cast<uint32_t>(nodes.size());
    SharedHeader* h = intern_in(
        NODE_LIST_CACHE, hash, count,
        [&](SharedHeader* cached) {
            const SchemaNode* old = elements<SchemaNode>(cached);
            for (uint32_t i = 0; i < count; ++i)
                if (!shallow_node_eq(old[i], nodes[i])) return false;
            return true;
        },
        [&] { return make_node_list(nodes).release(); });
    return NodeList(h);
}

// On a hit, `fields` keeps its elements and the cached list is returned.
FieldList intern_fields(std::vector<RecordField>& fields) {
    if (fields.empty()) return empty_field_list();
    uint64_t hash = hash_field_list(fields);
    auto count = static_cast<uint32_t>(fields.size());
    SharedHeader* h = intern_in(
        FIELD_LIST_CACHE, hash, count,
        [&](SharedHeader* cached) {
            const RecordField* old = elements<RecordField>(cached);
            for (uint32_t i = 0; i < count; ++i) {
                // The cheapest test comes first. The key bytes are read only when the flags agree,
                // and the value child only when the keys agree.
                if (old[i].required != fields[i].required) return false;
                if (!same_key_text(old[i].key, fields[i].key)) return false;
                if (!shallow_node_eq(old[i].value, fields[i].value)) return false;
            }
            return true;
        },
        [&] { return make_field_list(std::move(fields)).release(); });
    return FieldList(h);
}

ClauseList intern_clauses(std::vector<RecordClause>& clauses) {
    if (clauses.empty()) return empty_clause_list();
    // A lone (anything, anything) clause returns the shared open list and never enters the cache.
    if (clauses.size() == 1 && clauses[0].key.kind == NodeKind::Anything &&
        clauses[0].value.kind == NodeKind::Anything)
        return open_clause_list();
    uint64_t hash = hash_clause_list(clauses);
    auto count = static_cast<uint32_t>(clauses.size());
    SharedHeader* h = intern_in(
        CLAUSE_LIST_CACHE, hash, count,
        [&](SharedHeader* cached) {
            const RecordClause* old = elements<RecordClause>(cached);
            for (uint32_t i = 0; i < count; ++i)
                if (!shallow_node_eq(old[i].key, clauses[i].key) ||
                    !shallow_node_eq(old[i].value, clauses[i].value))
                    return false;
            return true;
        },
        [&] { return make_clause_list(std::move(clauses)).release(); });
    return ClauseList(h);
}

// The shared lists are built under the function-local static guard and never freed: they hold
// one strong reference of their own for the life of the process.
NodeList empty_node_list() {
    static SharedHeader* const h = forever(make_node_list({}));
    return share_forever<SchemaNode>(h);
}

FieldList empty_field_list() {
    static SharedHeader* const h = [] {
        std::vector<RecordField> none;
        return forever(make_field_list(std::move(none)));
    }();
    return share_forever<RecordField>(h);
}

ClauseList empty_clause_list() {
    static SharedHeader* const h = [] {
        std::vector<RecordClause> none;
        return forever(make_clause_list(std::move(none)));
    }();
    return share_forever<RecordClause>(h);
}

ClauseList open_clause_list() {
    static SharedHeader* const h = [] {
        std::vector<RecordClause> one(1);
        return forever(make_clause_list(std::move(one)));
    }();
    return share_forever<RecordClause>(h);
}

// ---------------------------------------------------------------------------------------------
// Scratch pools

namespace {

// Pool state with the same life states as a cache. The stack lives on the heap so this record
// stays trivially destructible and readable during teardown.
template <class T>
struct PoolRecord {
    std::vector<std::vector<T>>* stack = nullptr;
    Life life = Life::NotCreated;
    bool borrowed = false;
};

// One pool per element type and thread.
template <class T>
thread_local PoolRecord<T> t_pool;

template <class T>
struct PoolReaper {
    // Frees the stack and every vector still parked on it, then marks the pool so later takes
    // fault.
    ~PoolReaper() {
        PoolRecord<T>& p = t_pool<T>;
        delete p.stack;
        p.stack = nullptr;
        p.life = Life::Destroyed;
    }
};

template <class T>
const char* pool_name();
template <>
const char* pool_name<SchemaNode>() {
    return "node";
}
template <>
const char* pool_name<RecordField>() {
    return "field";
}

// Formats the caller's position as " (at file:line)", which is appended to pool faults.
template <class T>
std::string at(const std::source_location& where) {
    return std::string(" (at ") + where.file_name() + ":" + std::to_string(where.line()) + ")";
}

// Creates the stack and registers the reaper on the first use on a thread. A use after the reaper
// ran faults and reports the caller's position.
template <class T>
PoolRecord<T>& reach_pool(const std::source_location& where) {
    PoolRecord<T>& p = t_pool<T>;
    if (p.life == Life::Alive) return p;
    if (p.life == Life::Destroyed)
        internal_fault(std::string("scratch ") + pool_name<T>() +
                       " pool used after thread teardown" + at<T>(where));
    p.stack = new std::vector<std::vector<T>>();
    p.life = Life::Alive;
    static thread_local PoolReaper<T> reaper;
    (void)&reaper;
    return p;
}

template <class T>
std::vector<T> pool_take(const std::source_location& where) {
    PoolRecord<T>& p = reach_pool<T>(where);
    if (p.borrowed)
        internal_fault(std::string("second borrow of the scratch ") + pool_name<T>() + " pool" +
                       at<T>(where));
    p.borrowed = true;
    std::vector<T> v;
    if (!p.stack->empty()) {
        v = std::move(p.stack->back());
        p.stack->pop_back();
    }
    p.borrowed = false;
    // This runs after the flag is cleared. Vectors reach the stack already emptied by `pool_give`
    // or the scratch destructor, so this normally destroys nothing. An empty stack yields a new
    // vector with no storage.
    v.clear();
    return v;
}

template <class T>
void pool_give(std::vector<T>&& v, const std::source_location& where) {
    v.clear();  // destroys the elements outside the borrow
    PoolRecord<T>& p = reach_pool<T>(where);
    if (p.borrowed)
        internal_fault(std::string("second borrow of the scratch ") + pool_name<T>() + " pool" +
                       at<T>(where));
    p.borrowed = true;
    // The vector keeps its capacity for the next take.
    p.stack->push_back(std::move(v));
    p.borrowed = false;
}

}  // namespace

std::vector<SchemaNode> take_node_vector(std::source_location where) {
    return pool_take<SchemaNode>(where);
}
void give_node_vector(std::vector<SchemaNode>&& v, std::source_location where) {
    pool_give<SchemaNode>(std::move(v), where);
}
std::vector<RecordField> take_field_vector(std::source_location where) {
    return pool_take<RecordField>(where);
}
void give_field_vector(std::vector<RecordField>&& v, std::source_location where) {
    pool_give<RecordField>(std::move(v), where);
}

template <class T>
ScratchVector<T>::ScratchVector(std::source_location where) : v_(pool_take<T>(where)) {}

template <class T>
ScratchVector<T>::~ScratchVector() {
    v_.clear();
    PoolRecord<T>& p = t_pool<T>;
    if (p.life != Life::Alive || p.borrowed) return;
    p.borrowed = true;
    p.stack->push_back(std::move(v_));
    p.borrowed = false;
}

// The members are defined in this file, so only these two element types can be used with
// ScratchVector.
template class ScratchVector<SchemaNode>;
template class ScratchVector<RecordField>;

}  // namespace kestrune::ir
