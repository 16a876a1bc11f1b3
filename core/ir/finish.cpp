// The finish step: reachability, pruning and renumbering, measuring, the four size bounds.
//
// Order matters and is fixed: unreachable definitions are dropped before anything is measured,
// so they never count against a bound; then depth, definitions, nodes and unresolved
// placeholders are checked in that order and the first failure is reported.
//
// Sharing. Interned trees share subtrees, and a tree that doubles by sharing at each level is
// exponentially larger written out than stored. The bounds are about the written-out tree, but
// no walk here costs the written-out size: reachability and the rewrites visit each shared
// allocation once (memoised by address), and the metrics walk goes level by level carrying a
// multiplicity per distinct node, merging repeats of one node within a level. So a schema that
// is far past the node bound is refused in time proportional to what it actually stores.
//
// The rewrites (renumbering, placeholder substitution) answer a complete tree and rebuild every
// non-empty list they meet, re-interning it; where nothing changed the interner usually hands
// back the allocation the tree already had.
#include "core/ir/finish.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "core/ir/interner.h"
#include "core/util/fault.h"
#include "core/util/pointer_map.h"
#include "core/util/stack.h"

namespace kestrune::ir {

namespace {

// Detects unsigned wraparound, where the sum comes out smaller than `a`, and clamps to the
// maximum. A count that has run past 2^64 therefore stays above every bound instead of wrapping to
// a small number. Example: max + 1 wraps to 0, which is less than max, so the answer is max.
uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t s = a + b;
    return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

// Uses the compiler overflow builtin and clamps to the maximum. A node weight times a multiplicity
// can double at each level, so the product overflows long before the depth bound is reached.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t p;
    if (__builtin_mul_overflow(a, b, &p)) return std::numeric_limits<uint64_t>::max();
    return p;
}

// Pushes the nodes held by one shared allocation, whatever its element type.
void push_allocation_nodes(const SharedHeader* h, std::vector<const SchemaNode*>& stack) {
    // Node and NodeList allocations both hold contiguous SchemaNode arrays. A field list gives
    // only its values, because keys are not nodes. A clause list gives both key and value. Any
    // other element type pushes nothing.
    switch (h->type) {
        case SharedType::Node:
        case SharedType::NodeList: {
            auto* nodes = static_cast<const SchemaNode*>(h->data());
            for (uint32_t i = 0; i < h->count; ++i) stack.push_back(nodes + i);
            break;
        }
        case SharedType::FieldList: {
            auto* fields = static_cast<const RecordField*>(h->data());
            for (uint32_t i = 0; i < h->count; ++i) stack.push_back(&fields[i].value);
            break;
        }
        case SharedType::ClauseList: {
            auto* clauses = static_cast<const RecordClause*>(h->data());
            for (uint32_t i = 0; i < h->count; ++i) {
                stack.push_back(&clauses[i].key);
                stack.push_back(&clauses[i].value);
            }
            break;
        }
        default:
            break;
    }
}

// Marks every definition reachable from the root, visiting each shared allocation once.
std::vector<uint8_t> reachable_definitions(const SchemaNode& root, const Definitions& defs) {
    // `kept` is indexed by definition index. `seen` is keyed by allocation identity, so an
    // allocation shared by many parents is expanded once, and the walk costs what is stored rather
    // than what is written out.
    std::vector<uint8_t> kept(defs.size(), 0);
    PointerMap<uint8_t> seen;
    std::vector<const SchemaNode*> stack{&root};
    while (!stack.empty()) {
        const SchemaNode* n = stack.back();
        stack.pop_back();
        // A back edge is not expanded as a tree. It marks its target definition and pushes that
        // definition once, so cycles between definitions end. An index past `defs.size()` is
        // ignored.
        if (n->kind == NodeKind::BackEdge) {
            if (n->word < defs.size() && !kept[n->word]) {
                kept[n->word] = 1;
                stack.push_back(&defs[n->word]);
            }
            continue;
        }
        // Kinds ordered after Placeholder in NodeKind are not expanded here; only the `a` and `b`
        // slots of the other kinds are followed.
        if (n->kind > NodeKind::Placeholder) continue;
        for (SharedHeader* h : {n->a, n->b})
            if (h && seen.insert(SchemaNode::ident(h), 1).second) push_allocation_nodes(h, stack);
    }
    return kept;
}

// The walk shared by renumbering and placeholder substitution; `Leaf` rewrites back edges and
// placeholders. Results are memoised per shared allocation and role, and the memo holds a
// strong reference to each result until the rewriter is dropped. The walk recurses as deep as
// the tree and throws `StackExhausted` at the thread's stack floor.
template <class Leaf>
class TreeRewriter {
public:
    explicit TreeRewriter(Leaf leaf) : leaf_(leaf) {}
    // Drops the reference the memo holds for each result. Results the caller still holds stay
    // alive through the caller's own reference.
    ~TreeRewriter() {
        memo_.for_each([](uintptr_t, SharedHeader*& h) {
            if (h) shared_release(h);
        });
    }
    TreeRewriter(const TreeRewriter&) = delete;
    TreeRewriter& operator=(const TreeRewriter&) = delete;

    // Each kind rebuilds its children through the memoised helpers and remakes the node with the
    // same kind and flag. Back edges and placeholders go to `Leaf`. Any other kind is answered
    // unchanged. The floor check comes first, so an over-deep tree throws before recursing
    // further.
    SchemaNode node(const SchemaNode& n) {
        floor_.check();
        switch (n.kind) {
            case NodeKind::BackEdge:
            case NodeKind::Placeholder:
                return leaf_(n);
            // A sequence may lack its prefix or its tail; an absent part stays absent in the
            // rebuilt node.
            case NodeKind::Sequence: {
                NodeList prefix = n.a ? slice(n.a) : NodeList();
                NodeRef tail = n.b ? single(n.b) : NodeRef();
                return SchemaNode::sequence(n.flag, std::move(prefix), std::move(tail));
            }
            case NodeKind::Set:
            case NodeKind::Complement:
                return SchemaNode::single_child(n.kind, n.flag, single(n.a));
            case NodeKind::Record:
                return SchemaNode::record(fields(n.a), clauses(n.b));
            case NodeKind::Object:
                return SchemaNode::object(fields(n.a));
            case NodeKind::Union:
            case NodeKind::Intersection:
                return SchemaNode::members(n.kind, members(n.a));
            case NodeKind::Refinement:
                return SchemaNode::refinement(single(n.a), n.constraint_list());
            default:
                return n;
        }
    }

    // Keyed by allocation plus ROLE_SINGLE, so one allocation reached both as a single child and
    // as a list gets separate memo entries. `build` interns the rewritten node and hands its owned
    // reference to the memo.
    NodeRef single(SharedHeader* h) {
        return memoised<SchemaNode>(h, ROLE_SINGLE, [&] {
            return intern_node(node(*static_cast<const SchemaNode*>(h->data()))).release();
        });
    }

    NodeList slice(SharedHeader* h) { return node_list(h, ROLE_SLICE, false); }
    // Members are re-sorted and deduplicated because rewriting can make two members equal.
    // Example: substituting placeholder `id` with def_index 2 in members [back_edge(2),
    // placeholder(id)] gives two back_edge(2), and dedup keeps one.
    NodeList members(SharedHeader* h) { return node_list(h, ROLE_MEMBERS, true); }

    // Rewrites each node in order into a scratch vector. When `sort` is set, it stable-sorts by
    // node_order and passes the result through dedup_nodes, then interns the slice.
    NodeList slice_of(std::span<const SchemaNode> nodes, bool sort) {
        ScratchNodes scratch;
        std::vector<SchemaNode>& v = *scratch;
        v.reserve(nodes.size());
        for (const auto& n : nodes) v.push_back(node(n));
        if (sort) {
            stable_sort_small(
                v, [](const SchemaNode& x, const SchemaNode& y) { return node_order(x, y) < 0; });
            dedup_nodes(v);
        }
        return intern_node_slice(v);
    }

    // Only each field's value is rewritten; the key, the required flag and the field order are
    // copied as they were.
    FieldList fields_of(std::span<const RecordField> fields) {
        ScratchFields scratch;
        std::vector<RecordField>& v = *scratch;
        v.reserve(fields.size());
        for (const auto& f : fields) v.push_back(RecordField{node(f.value), f.key, f.required});
        return intern_fields(v);
    }

    // An empty list is handed back as it is, with no memo entry.
    FieldList fields(SharedHeader* h) {
        if (!h || h->count == 0) return share<RecordField>(h);
        return memoised<RecordField>(h, ROLE_FIELDS, [&] {
            return fields_of({static_cast<const RecordField*>(h->data()), h->count}).release();
        });
    }

    // Both the key and the value of every clause are rewritten, and clause order is kept.
    ClauseList clauses(SharedHeader* h) {
        if (!h || h->count == 0) return share<RecordClause>(h);
        return memoised<RecordClause>(h, ROLE_CLAUSES, [&] {
            auto* old = static_cast<const RecordClause*>(h->data());
            std::vector<RecordClause> v;
            v.reserve(h->count);
            for (uint32_t i = 0; i < h->count; ++i)
                v.push_back(RecordClause{node(old[i].key), node(old[i].value)});
            return intern_clauses(v).release();
        });
    }

private:
    // Allocation data addresses are 8-aligned, so the role fits in the low bits of the key.
    static constexpr uintptr_t ROLE_SINGLE = 0, ROLE_SLICE = 1, ROLE_MEMBERS = 2, ROLE_FIELDS = 3,
                               ROLE_CLAUSES = 4;

    // Takes a new reference before wrapping it, so the returned Shared and the memo (or tree) each
    // own one.
    template <class T>
    static Shared<T> share(SharedHeader* h) {
        shared_retain(h);
        return Shared<T>(h);
    }

    template <class T, class Build>
    Shared<T> memoised(SharedHeader* h, uintptr_t role, Build&& build) {
        // Role is ORed into the low bits of the allocation identity, so five roles of one
        // allocation get distinct keys.
        uintptr_t key = SchemaNode::ident(h) | role;
        if (SharedHeader** found = memo_.find(key)) return share<T>(*found);
        // On a miss, `build` answers one owned reference, which the memo keeps. share then adds
        // one for the caller, so each result is held by both until the destructor drops the
        // memo's.
        SharedHeader* made = build();
        memo_.insert(key, made);  // the memo keeps the reference `build` answered
        return share<T>(made);
    }

    // Dereferences `h`, so callers pass a non-null allocation. An empty list is reused without
    // building anything.
    NodeList node_list(SharedHeader* h, uintptr_t role, bool sort) {
        if (h->count == 0) return share<SchemaNode>(h);
        return memoised<SchemaNode>(h, role, [&] {
            return slice_of({static_cast<const SchemaNode*>(h->data()), h->count}, sort).release();
        });
    }

    Leaf leaf_;
    PointerMap<SharedHeader*> memo_;
    StackFloor floor_;
};

// Only back edges to kept definitions change. Back edges to dropped or out-of-range definitions,
// and all placeholders, come back unchanged. `map` must outlive the rewriter.
struct RenumberLeaf {
    const RenumberMap* map;
    SchemaNode operator()(const SchemaNode& n) const {
        if (n.kind == NodeKind::BackEdge && n.word < map->size() && (*map)[n.word].kept)
            return SchemaNode::back_edge((*map)[n.word].new_index);
        return n;
    }
};

// Only placeholders whose word equals `id` become back edges. Other placeholders and every
// existing back edge are left alone.
struct SubstituteLeaf {
    uint64_t id;
    uint64_t def_index;
    SchemaNode operator()(const SchemaNode& n) const {
        if (n.kind == NodeKind::Placeholder && n.word == id)
            return SchemaNode::back_edge(def_index);
        return n;
    }
};

// Joins the five pieces, for example ("a ", 5, " b ", 128, ".") gives "a 5 b 128.".
std::string fill(const char* before, uint64_t value, const char* middle, uint64_t limit,
                 const char* after) {
    return std::string(before) + std::to_string(value) + middle + std::to_string(limit) + after;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Messages

std::string depth_bound_message(uint64_t depth) {
    return fill("schema nesting is too deep: this validator reaches ", depth,
                " levels of nesting, past the limit of ", MAX_SCHEMA_DEPTH,
                ". A validator this deep comes from building in an unbounded loop; checking it "
                "would risk a native "
                "stack overflow. Express structural recursion with recursive(...) instead of "
                "nesting schemas.");
}

std::string definitions_bound_message(uint64_t count) {
    return fill("schema holds too many recursive definitions: this validator has ", count,
                " of them, past the limit of ", MAX_DEFINITIONS,
                ". A validator with this many comes from chaining recursive schemas in an "
                "unbounded loop; rendering "
                "or deciding it would risk a native stack overflow.");
}

std::string node_bound_message(uint64_t nodes) {
    return fill("schema is too large: this validator spans ", nodes, " nodes, past the limit of ",
                MAX_SCHEMA_NODES,
                ". A schema this large comes from combining a validator with itself in an "
                "unbounded loop, which "
                "doubles its size each step; building it would exhaust memory.");
}

std::string unresolved_placeholder_message() {
    return "schema holds an unresolved recursive placeholder: the validator a recursive(...) "
           "builder receives stands "
           "for the schema being defined and is only meaningful inside that call. Build the schema "
           "that uses it "
           "inside the builder, and use the validator recursive(...) returns outside.";
}

// ---------------------------------------------------------------------------------------------
// Metrics

uint64_t node_weight(const SchemaNode& node) {
    // Example: a refinement carrying 3 constraints weighs 4; every other kind weighs 1.
    if (node.kind == NodeKind::Refinement) return 1 + node.constraints().size();
    return 1;
}

// Walks breadth-first, one level at a time. Each item carries how many times its node occurs
// written out. If the root's children are two pointers to one node X, the next level holds X once
// with times 2; if X's children are likewise two pointers to Y, the level after holds Y with times
// 4. Work per level is the number of distinct nodes.
SchemaMetrics schema_metrics(const SchemaNode& root) {
    struct Item {
        const SchemaNode* node;
        uint64_t times;
    };
    SchemaMetrics m;
    std::vector<Item> level{{&root, 1}}, next;
    std::vector<const SchemaNode*> children;
    while (!level.empty()) {
        // The root's level counts as 1, so a lone leaf has depth 1.
        ++m.depth;
        if (level.size() > 1) {
            std::sort(level.begin(), level.end(),
                      [](const Item& x, const Item& y) { return x.node < y.node; });
            size_t kept = 1;
            for (size_t i = 1; i < level.size(); ++i) {
                // Sorting by address puts repeats of one node side by side. Each repeat folds its
                // multiplicity into the last kept item, using saturating addition.
                if (level[i].node == level[kept - 1].node) {
                    level[kept - 1].times = sat_add(level[kept - 1].times, level[i].times);
                    continue;
                }
                level[kept++] = level[i];
            }
            level.resize(kept);
        }
        next.clear();
        for (const Item& item : level) {
            const SchemaNode& n = *item.node;
            // Adds weight × occurrences, both saturating, so a tree doubled a hundred times clamps
            // rather than wraps.
            m.nodes = sat_add(m.nodes, sat_mul(node_weight(n), item.times));
            // Once set, the flag stops further stack lookups. Openness is judged against the
            // calling thread's placeholder stack only.
            if (n.kind == NodeKind::Placeholder && !m.unresolved && !is_placeholder_open(n.word))
                m.unresolved = true;
            children.clear();
            push_children(n, children);
            // Children inherit the parent's multiplicity. A child reached from several parents is
            // merged at the next level.
            for (const SchemaNode* c : children) next.push_back({c, item.times});
        }
        std::swap(level, next);
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// The finish step

FinishResult finish_schema(SchemaNode root, Definitions definitions) {
    FinishResult out;
    // Pruning runs only when some definition is unreachable. If all are kept, indices are already
    // dense and the trees are not rewritten.
    if (!definitions.empty()) {
        std::vector<uint8_t> kept = reachable_definitions(root, definitions);
        if (std::find(kept.begin(), kept.end(), 0) != kept.end()) {
            // Renumbering recurses as deep as the schema and keeps every depth, so a schema past
            // the depth bound is refused before it, with the text it would get afterwards.
            uint64_t depth = schema_metrics(root).depth;
            // Only kept definitions are measured, because only those will be rewritten.
            for (size_t i = 0; i < definitions.size(); ++i)
                if (kept[i]) depth = std::max(depth, schema_metrics(definitions[i]).depth);
            if (depth > MAX_SCHEMA_DEPTH) {
                out.error = depth_bound_message(depth);
                return out;
            }
            // new_index counts the kept definitions before i. Example: kept [1,0,1] gives new
            // indices 0 and 1, and count 2. The dropped entry's index is unused because `kept` is
            // 0.
            RenumberMap map(definitions.size());
            uint64_t count = 0;
            for (size_t i = 0; i < definitions.size(); ++i) {
                map[i].kept = kept[i];
                map[i].new_index = count;
                count += kept[i];
            }
            // One rewriter serves every definition and the root, so an allocation they share is
            // rewritten once.
            TreeRewriter<RenumberLeaf> rewriter(RenumberLeaf{&map});
            Definitions pruned;
            pruned.reserve(count);
            for (size_t i = 0; i < definitions.size(); ++i)
                if (kept[i]) pruned.push_back(rewriter.node(definitions[i]));
            root = rewriter.node(root);
            definitions = std::move(pruned);
        }
    }

    // Back edges are not followed by schema_metrics, so each definition is measured on its own.
    // Depth is the maximum over them and nodes is the saturating sum.
    SchemaMetrics total = schema_metrics(root);
    for (const auto& d : definitions) {
        SchemaMetrics m = schema_metrics(d);
        total.depth = std::max(total.depth, m.depth);
        total.nodes = sat_add(total.nodes, m.nodes);
        total.unresolved = total.unresolved || m.unresolved;
    }

    // The checks run in a fixed order and only the first failure is reported. A schema both too
    // deep and too large gets the depth message.
    if (total.depth > MAX_SCHEMA_DEPTH)
        out.error = depth_bound_message(total.depth);
    else if (definitions.size() > MAX_DEFINITIONS)
        out.error = definitions_bound_message(definitions.size());
    else if (total.nodes > MAX_SCHEMA_NODES)
        out.error = node_bound_message(total.nodes);
    else if (total.unresolved)
        out.error = unresolved_placeholder_message();
    if (!out.ok()) return out;  // root and definitions are dropped here

    out.root = std::move(root);
    out.definitions = std::move(definitions);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Renumbering and substitution entry points

SchemaNode renumber_back_edges(const SchemaNode& node, const RenumberMap& map) {
    // Each entry point builds a fresh rewriter, so memo entries and their references last only for
    // that call.
    TreeRewriter<RenumberLeaf> r(RenumberLeaf{&map});
    return r.node(node);
}
NodeList renumber_prefix(std::span<const SchemaNode> prefix, const RenumberMap& map) {
    TreeRewriter<RenumberLeaf> r(RenumberLeaf{&map});
    return r.slice_of(prefix, false);
}
NodeList renumber_node_slice(std::span<const SchemaNode> nodes, const RenumberMap& map) {
    TreeRewriter<RenumberLeaf> r(RenumberLeaf{&map});
    return r.slice_of(nodes, false);
}
// Members are sorted and deduplicated, while the prefix and plain slices keep their order and
// length.
NodeList renumber_members(std::span<const SchemaNode> members, const RenumberMap& map) {
    TreeRewriter<RenumberLeaf> r(RenumberLeaf{&map});
    return r.slice_of(members, true);
}
FieldList renumber_fields(std::span<const RecordField> fields, const RenumberMap& map) {
    TreeRewriter<RenumberLeaf> r(RenumberLeaf{&map});
    return r.fields_of(fields);
}

SchemaNode substitute_placeholder(const SchemaNode& node, uint64_t id, uint64_t def_index) {
    TreeRewriter<SubstituteLeaf> r(SubstituteLeaf{id, def_index});
    return r.node(node);
}
FieldList substitute_placeholder_fields(std::span<const RecordField> fields, uint64_t id,
                                        uint64_t def_index) {
    TreeRewriter<SubstituteLeaf> r(SubstituteLeaf{id, def_index});
    return r.fields_of(fields);
}
NodeList substitute_placeholder_slice(std::span<const SchemaNode> nodes, uint64_t id,
                                      uint64_t def_index) {
    TreeRewriter<SubstituteLeaf> r(SubstituteLeaf{id, def_index});
    return r.slice_of(nodes, false);
}
NodeList substitute_placeholder_members(std::span<const SchemaNode> members, uint64_t id,
                                        uint64_t def_index) {
    TreeRewriter<SubstituteLeaf> r(SubstituteLeaf{id, def_index});
    return r.slice_of(members, true);
}

// ---------------------------------------------------------------------------------------------
// Placeholder stack

namespace {

// A third state separates a thread whose stack was never created from one whose stack was freed at
// thread exit.
enum class StackLife : uint8_t { NotCreated, Alive, Destroyed };

struct PlaceholderRecord {
    std::vector<uint64_t>* ids = nullptr;
    StackLife life = StackLife::NotCreated;
    bool borrowed = false;
};

// A plain per-thread record holding only a pointer; the vector it points to is freed by the reaper
// at thread exit.
thread_local PlaceholderRecord t_placeholders;

// Runs at thread exit. It deletes the vector and marks the record Destroyed, so a later borrow
// faults instead of touching freed memory.
struct PlaceholderReaper {
    ~PlaceholderReaper() {
        delete t_placeholders.ids;
        t_placeholders.ids = nullptr;
        t_placeholders.life = StackLife::Destroyed;
    }
};

// Relaxed ordering suffices because only uniqueness of the ids is needed.
std::atomic<uint64_t> g_next_placeholder_id{0};

// Scoped exclusive use of this thread's stack. An overlapping second borrow on the same thread
// faults. The first borrow creates the vector and registers the reaper.
class PlaceholderBorrow {
public:
    PlaceholderBorrow() : r_(t_placeholders) {
        if (r_.life == StackLife::Destroyed)
            internal_fault("placeholder stack used after thread teardown");
        if (r_.borrowed) internal_fault("second borrow of the placeholder stack");
        if (r_.life == StackLife::NotCreated) {
            r_.ids = new std::vector<uint64_t>();
            r_.life = StackLife::Alive;
            // A function-local thread_local object is constructed the first time a thread reaches
            // this line, which schedules its destructor for that thread's exit.
            static thread_local PlaceholderReaper reaper;
            (void)&reaper;
        }
        r_.borrowed = true;
    }
    // Clears only the borrow flag; the vector stays for later calls.
    ~PlaceholderBorrow() { r_.borrowed = false; }
    std::vector<uint64_t>& ids() { return *r_.ids; }

private:
    PlaceholderRecord& r_;
};

}  // namespace

void push_placeholder(uint64_t id) {
    PlaceholderBorrow b;
    b.ids().push_back(id);
}

void pop_placeholder(uint64_t id) {
    PlaceholderBorrow b;
    auto& ids = b.ids();
    // Searches from the top, so the latest entry equal to `id` is removed even when other ids sit
    // above it.
    auto it = std::find(ids.rbegin(), ids.rend(), id);
    if (it == ids.rend())
        internal_fault("a placeholder was closed that is not open on this thread");
    // Converts the reverse iterator to a forward iterator on the same element. Example: ids
    // [4,7,9] with pop 7 leaves [4,9].
    ids.erase(std::next(it).base());
}

bool is_placeholder_open(uint64_t id) {
    // A thread that never pushed has nothing open; reading creates nothing.
    if (t_placeholders.life == StackLife::NotCreated) return false;
    // A thread whose stack was already destroyed faults in the borrow here rather than answering
    // false.
    PlaceholderBorrow b;
    const auto& ids = b.ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

uint64_t next_placeholder_id() {
    // Ids start at 0 and are unique across threads.
    return g_next_placeholder_id.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kestrune::ir
