// The findings tree of collecting walks: building, summaries, dropping repeats, writing out.
#include "bindings/check/report.h"

#include <algorithm>
#include <limits>
#include <new>

#include "bindings/py/ref.h"
#include "core/util/fault.h"
#include "core/util/hash.h"
#include "core/util/interrupt.h"
#include "core/util/pointer_map.h"
#include "core/util/probe_table.h"

namespace kestrune {

// Sets the summaries, which only the builders below may write.
struct ReportBuild {
    static void mark(ReportNode& n, bool arena) { n.arena_ = arena; }
    static bool compact(const ReportNode& n) { return n.compact_; }
    static void mark_compact(const ReportNode& n) { n.compact_ = true; }
    static void set(ReportNode& n, uint32_t depth, bool severe, bool shallow, uint64_t count) {
        n.depth_ = depth;
        n.severe_ = severe;
        n.shallow_ = shallow;
        n.count_ =
            static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
    }
};

// Node memory. A report is made of many small nodes, made and dropped by the thousand in one
// call; within a call that reports (`ReportArena`), nodes come from slabs of the call's own, and
// a dropped node's memory goes to a free list of its exact size, to be handed out again; the
// slabs go back to the allocator when the call ends. So the walk does not go to the allocator
// for every violation it finds, and a node takes no allocator header. A node made outside any
// arena comes from the allocator and goes back to it.
namespace {

thread_local ReportArena* current_arena = nullptr;
thread_local LastReferences* open_last_references = nullptr;
thread_local ReportPolling* open_report_polling = nullptr;

}  // namespace

ReportPolling::ReportPolling() : outer_(std::exchange(open_report_polling, this)) {}

ReportPolling::~ReportPolling() { open_report_polling = outer_; }

namespace {

// Tells the open ReportPolling, if any, of REPORT_POLL_NODES more.
void tell_report_polling() noexcept {
    if (ReportPolling* open = open_report_polling) open->tell();
}

}  // namespace

LastReferences::LastReferences(std::vector<PyObject*>& into)
    : into_(into), outer_(std::exchange(open_last_references, this)) {}

LastReferences::~LastReferences() { open_last_references = outer_; }

void let_go_of_value(PyObject* value) noexcept {
    if (!value) return;
    if (LastReferences* open = open_last_references; open && Py_REFCNT(value) == 1) {
        // Taking the room for it may fail: the reference is then dropped as anywhere else.
        try {
            open->into_.push_back(value);
            return;
        } catch (...) {}
    }
    Py_DECREF(value);
}

ReportArena::ReportArena() : outer_(current_arena) { current_arena = this; }

ReportArena::~ReportArena() {
    ghosts_.clear();  // nodes of this arena: dropped while it is the current one
    current_arena = outer_;
    for (void* slab : slabs_) ::operator delete(slab);
}

Report& ReportArena::ghost_slot(size_t index) {
    if (index >= ghosts_.size()) ghosts_.resize(index + 1);
    return ghosts_[index];
}

void* ReportArena::allocate(size_t bytes) {
    const size_t k = bytes / 8;
    if (void* block = free_[k]) {
        free_[k] = *static_cast<void**>(block);
        return block;
    }
    if (static_cast<size_t>(end_ - next_) < bytes) {
        const size_t size = slabs_.empty() ? FIRST_SLAB : SLAB;
        next_ = static_cast<char*>(::operator new(size));
        end_ = next_ + size;
        slabs_.push_back(next_);
    }
    void* block = next_;
    next_ += bytes;
    return block;
}

void ReportArena::release(void* block, size_t bytes) noexcept {
    const size_t k = bytes / 8;
    *static_cast<void**>(block) = free_[k];
    free_[k] = block;
    if (--until_told_ == 0) [[unlikely]] {
        until_told_ = ReportPolling::REPORT_POLL_NODES;
        // Told once the block is back in its list: whatever runs meanwhile finds the arena whole.
        tell_report_polling();
    }
}

namespace {

// Memory for a node of `bytes` bytes, from the current arena when there is one and the node is
// of a size it keeps (`arena` says which).
void* node_memory(size_t bytes, bool& arena) {
    ReportArena* a = current_arena;
    arena = a && bytes % 8 == 0 && bytes <= ReportArena::LARGEST;
    return arena ? a->allocate(bytes) : ::operator new(bytes);
}

template <class Node>
Node* make_node() {
    bool arena;
    void* memory = node_memory(sizeof(Node), arena);
    Node* node = new (memory) Node();
    ReportBuild::mark(*node, arena);
    return node;
}

template <class Node>
void drop_node(Node* node, size_t bytes = sizeof(Node)) noexcept {
    const bool arena = node->in_arena();
    node->~Node();
    // A node of an arena is dropped within its call, while that arena (or one of a call it
    // made, whose slabs end sooner) is the current one.
    if (arena && current_arena)
        current_arena->release(node, bytes);
    else if (!arena)
        ::operator delete(node);
}

}  // namespace

void Report::destroy(ReportNode* node) noexcept {
    // A deep tree is taken apart with a list of its own, not with one frame per level; the list
    // runs through the dying nodes themselves (`above_` means nothing once a node is unheld), so
    // taking a report apart allocates nothing and cannot fail.
    node->above_ = nullptr;
    ReportNode* pending = node;
    while (pending) {
        ReportNode* n = pending;
        pending = n->above_;
        auto release = [&](Report& r) {
            ReportNode* c = std::exchange(r.node_, nullptr);
            if (c && --c->refs_ == 0) {
                c->above_ = pending;
                pending = c;
            }
        };
        switch (n->kind()) {
            case ReportNode::Kind::Leaf:
                drop_node(static_cast<ReportLeaf*>(n));
                break;
            case ReportNode::Kind::Step: {
                auto* s = static_cast<ReportStep*>(n);
                if (s->child->above_ == s) s->child.node_->above_ = nullptr;
                release(s->child);
                drop_node(s);
                break;
            }
            case ReportNode::Kind::Join: {
                auto* j = static_cast<ReportJoin*>(n);
                if (j->size > ReportPolling::REPORT_POLL_NODES) [[unlikely]] {
                    // The parts of a long sequence's report, most of them held elsewhere too
                    // (by a union's other member): let go of a few thousand at a time.
                    uint32_t i = 0;
                    for (Report& p : j->parts()) {
                        release(p);
                        if (++i % ReportPolling::REPORT_POLL_NODES == 0) tell_report_polling();
                    }
                } else {
                    for (Report& p : j->parts()) release(p);
                }
                ReportJoin::destroy(j);
                break;
            }
        }
    }
}

ReportJoin* ReportJoin::make(uint32_t count) {
    bool arena;
    void* memory = node_memory(sizeof(ReportJoin) + count * sizeof(Report), arena);
    auto* join = new (memory) ReportJoin();
    ReportBuild::mark(*join, arena);
    join->size = count;
    for (Report& part : join->parts()) new (&part) Report();
    return join;
}

void ReportJoin::destroy(ReportJoin* join) noexcept {
    for (Report& part : join->parts()) part.~Report();
    drop_node(join, sizeof(ReportJoin) + join->size * sizeof(Report));
}

Report report_ghost(uint32_t depth, bool severe, bool shallow) {
    auto make = [&] {
        auto* ghost = make_node<ReportLeaf>();
        ReportBuild::set(*ghost, depth, severe, shallow, 0);
        return Report::adopt(ghost);
    };
    ReportArena* arena = current_arena;
    if (!arena) return make();
    Report& slot = arena->ghost_slot(static_cast<size_t>(depth) * 4 + (severe ? 2 : 0) +
                                     (shallow ? 1 : 0));
    if (!slot) slot = make();
    return slot;
}

Report report_leaf(ViolationCode code, std::string expected, std::string value) {
    auto* leaf = make_node<ReportLeaf>();
    leaf->code = code;
    leaf->expected = std::move(expected);
    leaf->value = std::move(value);
    ReportBuild::set(*leaf, 0, is_severe(code), true, 1);
    return Report::adopt(leaf);
}

Report report_leaf_of(ViolationCode code, std::string expected, PyObject* object) {
    auto* leaf = make_node<ReportLeaf>();
    leaf->code = code;
    leaf->expected = std::move(expected);
    leaf->object = Py_NewRef(object);
    ReportBuild::set(*leaf, 0, is_severe(code), true, 1);
    return Report::adopt(leaf);
}

namespace {

bool same_segment(const PathSegment& a, const PathSegment& b) {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
        case PathSegment::Tag::Int:
            return a.int_key == b.int_key;
        case PathSegment::Tag::Position:
            return a.position == b.position;
        default:
            return a.text_view() == b.text_view();
    }
}

// `report_join` of more than REPORT_POLL_NODES parts (the items a long sequence refused, put
// under the sequence's path): the same, telling the open ReportPolling as it goes through them.
[[gnu::noinline]] Report long_join(std::span<const Report> parts) {
    constexpr size_t N = ReportPolling::REPORT_POLL_NODES;
    FindingsSummary s;
    uint64_t count = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const ReportNode& p = *parts[i];
        s.depth = std::max(s.depth, p.depth());
        s.severe = s.severe || p.severe();
        s.shallow = s.shallow || p.shallow();
        count += p.count();
        if ((i + 1) % N == 0) tell_report_polling();
    }
    if (count == 0) return report_ghost(s.depth, s.severe, s.shallow);
    auto* join = ReportJoin::make(static_cast<uint32_t>(parts.size()));
    const std::span<Report> into = join->parts();
    for (size_t i = 0; i < parts.size(); ++i) {
        into[i] = parts[i];
        if ((i + 1) % N == 0) tell_report_polling();
    }
    ReportBuild::set(*join, s.depth, s.severe, s.shallow, count);
    return Report::adopt(join);
}

// The findings `parts` as one node (null when there are none).
Report report_join(std::span<const Report> parts) {
    if (parts.empty()) return {};
    if (parts.size() == 1) return parts.front();
    if (parts.size() > ReportPolling::REPORT_POLL_NODES) [[unlikely]]
        return long_join(parts);
    FindingsSummary s = summarize(parts);
    uint64_t count = 0;
    for (const Report& p : parts) count += p->count();
    if (count == 0) return report_ghost(s.depth, s.severe, s.shallow);
    auto* join = ReportJoin::make(static_cast<uint32_t>(parts.size()));
    std::copy(parts.begin(), parts.end(), join->parts().begin());
    ReportBuild::set(*join, s.depth, s.severe, s.shallow, count);
    return Report::adopt(join);
}

}  // namespace

Report report_step(PathSegment segment, Report child) {
    if (!child) return {};
    if (child->count() == 0) return report_ghost(child->depth() + 1, child->severe(), false);
    if (ReportNode* above = child.node_->above_;
        above && same_segment(static_cast<ReportStep*>(above)->segment, segment))
        return Report::share(above);
    auto* step = make_node<ReportStep>();
    child.node_->above_ = step;
    step->segment = std::move(segment);
    ReportBuild::set(*step, child->depth() + 1, child->severe(), false, child->count());
    step->child = std::move(child);
    return Report::adopt(step);
}

Report gather_since(Findings& found, size_t from) {
    if (found.size() <= from) return {};
    if (found.size() == from + 1) return found.back();
    Report joined = report_join(std::span<const Report>(found).subspan(from));
    if (found.size() - from > ReportPolling::REPORT_POLL_NODES) [[unlikely]] {
        // Millions of references to let go of, a few thousand at a time.
        for (size_t i = 1; found.size() > from; ++i) {
            found.pop_back();
            if (i % ReportPolling::REPORT_POLL_NODES == 0) tell_report_polling();
        }
    }
    found.resize(from);
    found.push_back(joined);
    return joined;
}

void ghost_since(Findings& found, size_t from) {
    if (found.size() <= from) return;
    const FindingsSummary s = summarize(std::span<const Report>(found).subspan(from));
    found.resize(from);
    found.push_back(report_ghost(s.depth, s.severe, s.shallow));
}

void nest_since(Findings& found, size_t from, PathSegment segment) {
    if (found.size() <= from) return;
    if (found.size() > from + 1) gather_since(found, from);
    found.back() = report_step(std::move(segment), std::move(found.back()));
}

FindingsSummary summarize(std::span<const Report> found) {
    FindingsSummary s;
    for (const Report& r : found) {
        s.depth = std::max(s.depth, r->depth());
        s.severe = s.severe || r->severe();
        s.shallow = s.shallow || r->shallow();
    }
    return s;
}

namespace {

// The first child of a node on the way to its first violation (ghosts hold none).
const Report& first_part(const ReportNode* n) {
    if (n->kind() == ReportNode::Kind::Step) return static_cast<const ReportStep*>(n)->child;
    for (const Report& part : static_cast<const ReportJoin*>(n)->parts())
        if (part->count() != 0) return part;
    return static_cast<const ReportJoin*>(n)->parts().front();
}

// A segment of a violation's path, as `write_violations` copies it out.
PathSegment written_segment(const PathSegment& segment) {
    if (segment.tag == PathSegment::Tag::Decimal)
        return PathSegment::of_decimal(segment.text_view());
    return segment;
}

}  // namespace

const ReportLeaf& first_leaf(const Report& r) {
    const ReportNode* n = r.get();
    while (n->kind() != ReportNode::Kind::Leaf) n = first_part(n).get();
    return *static_cast<const ReportLeaf*>(n);
}

Report first_violation_of(const Report& r) {
    if (!r || r->count() == 1) return r;
    // Down to the first node holding one violation (a leaf holds one, so none is met on the
    // way), then the steps on the way built again around it alone.
    std::vector<const ReportStep*> steps;
    const ReportNode* n = r.get();
    Report inner;
    while (!inner) {
        if (n->kind() == ReportNode::Kind::Step) steps.push_back(static_cast<const ReportStep*>(n));
        const Report& next = first_part(n);
        if (next->count() == 1)
            inner = next;
        else
            n = next.get();
    }
    for (size_t i = steps.size(); i-- > 0;)
        inner = report_step(steps[i]->segment, std::move(inner));
    return inner;
}

// ---------------------------------------------------------------------------------------------
// Writing the violations out

namespace {

// The hash of the path one segment longer than the path of hash `parent`. Keys, positions and
// texts of a path all come from the checked value, so they are hashed under the seed and mixed:
// a linear hash of an integer key would let the sender of a dict pick keys that share slots.
uint64_t path_hash(uint64_t parent, const PathSegment& s, uint64_t seed) {
    SeededHash h(seed);
    h.add(parent);
    h.add(static_cast<uint64_t>(s.tag));
    switch (s.tag) {
        case PathSegment::Tag::Int:
            h.add(static_cast<uint64_t>(s.int_key));
            break;
        case PathSegment::Tag::Position:
            h.add(s.position);
            break;
        default:
            h.add(hash_bytes_word(s.text_view().data(), s.text_view().size(), seed));
            break;
    }
    return h.finish();
}

// The steps of writing a report out (a node gone through, a violation written, an entry a
// table's growth moves): counted on the writing's own poll, where a signal handler's exception
// ends the writing (the error's violations, `py::ErrorAlreadySet`); or, without one (a walk
// compacting a report), told to the open ReportPolling every REPORT_POLL_NODES, the writing going
// on all the same.
class WritingTicks {
public:
    explicit WritingTicks(InterruptPoll* poll) : poll_(poll) {}
    void steps(size_t n) {
        if (poll_) {
            if (poll_->step(static_cast<uint32_t>(n))) [[unlikely]]
                throw py::ErrorAlreadySet{};
            return;
        }
        untold_ += n;
        if (untold_ >= ReportPolling::REPORT_POLL_NODES) [[unlikely]] {
            untold_ = 0;
            tell_report_polling();
        }
    }
    void step() { steps(1); }

private:
    InterruptPoll* poll_;
    size_t untold_ = 0;
};

// The segments of one level of the tree, by a seeded hash of each.
class SegmentSet {
public:
    // False when an equal segment was added before.
    bool add(const PathSegment& segment, uint64_t seed, WritingTicks& ticks) {
        const uint64_t h = path_hash(0, segment, seed);
        auto [slot, fresh] = table_.place(
            h, [&](const Slot& s) { return s.hash_ == h && same_segment(*s.segment, segment); },
            [&](size_t moved) { ticks.steps(moved); });
        if (fresh) *slot = {h, &segment};
        return fresh;
    }

private:
    struct Slot {
        uint64_t hash_ = 0;
        const PathSegment* segment = nullptr;  // null: free
        bool used() const { return segment != nullptr; }
        uint64_t hash() const { return hash_; }
    };
    ProbeTable<Slot> table_;
};

bool same_violation(const Violation& a, const Violation& b) {
    if (a.code != b.code || a.path.size() != b.path.size() || a.expected != b.expected ||
        a.value != b.value)
        return false;
    for (size_t i = 0; i < a.path.size(); ++i)
        if (!same_segment(a.path[i], b.path[i])) return false;
    return true;
}

// The violations written so far, by a hash of each: only the first of equal ones is kept.
class SeenViolations {
public:
    // Whether `v` (with hash `h`) equals one written before; records it otherwise as `index`.
    bool seen(const std::vector<Violation>& out, const Violation& v, uint64_t h, uint32_t index,
              WritingTicks& ticks) {
        auto [slot, fresh] = table_.place(
            h, [&](const Slot& s) { return s.hash_ == h && same_violation(out[s.index], v); },
            [&](size_t moved) { ticks.steps(moved); });
        if (fresh) *slot = {h, index};
        return !fresh;
    }

private:
    struct Slot {
        uint64_t hash_ = 0;
        uint32_t index = UINT32_MAX;  // into the violations written; UINT32_MAX: free
        bool used() const { return index != UINT32_MAX; }
        uint64_t hash() const { return hash_; }
    };
    ProbeTable<Slot> table_;
};

// Numbers for the paths met while writing, so that a path is one word: the path of a step is
// numbered by the number of its parent's path and its segment. 0 is the empty path. Equal paths
// have equal hashes, so the path's own hash serves as the table's.
class PathNumbers {
public:
    uint32_t child(uint32_t parent, const PathSegment& segment, uint64_t hash,
                   WritingTicks& ticks) {
        const auto h32 = static_cast<uint32_t>(hash);
        auto [slot, fresh] = table_.place(
            hash,
            [&](const Slot& s) {
                return s.hash32 == h32 && s.parent == parent && same_segment(*s.segment, segment);
            },
            [&](size_t moved) { ticks.steps(moved); });
        if (fresh) *slot = {&segment, h32, parent, static_cast<uint32_t>(table_.size())};
        return slot->number;
    }

private:
    // Small slots filled to three quarters: a report whose nodes are shared at many places (a
    // walk near the limits) numbers hundreds of thousands of paths.
    struct Slot {
        const PathSegment* segment = nullptr;  // in a node of the tree being written; null: free
        uint32_t hash32 = 0;
        uint32_t parent = 0;
        uint32_t number = 0;
        bool used() const { return segment != nullptr; }
        uint64_t hash() const { return hash32; }
    };
    ProbeTable<Slot, 75> table_;
};

// The shared nodes written so far, each with the path it was written at. Which path numbers
// meet which node is the sender's doing: the pair is hashed under the seed.
class WrittenAt {
public:
    explicit WrittenAt(uint64_t seed) : seed_(seed) {}
    // Whether `node` was written at path `path` before; records it otherwise.
    bool again(const ReportNode* node, uint32_t path, WritingTicks& ticks) {
        SeededHash h(seed_);
        h.add(reinterpret_cast<uintptr_t>(node));
        h.add(path);
        const auto h32 = static_cast<uint32_t>(h.finish());
        auto [slot, fresh] = table_.place(
            h32, [&](const Slot& s) { return s.node == node && s.path == path; },
            [&](size_t moved) { ticks.steps(moved); });
        if (fresh) *slot = {node, path, h32};
        return !fresh;
    }

private:
    struct Slot {
        const ReportNode* node = nullptr;  // null: free
        uint32_t path = 0;
        uint32_t hash32 = 0;
        bool used() const { return node != nullptr; }
        uint64_t hash() const { return hash32; }
    };
    uint64_t seed_;
    ProbeTable<Slot, 75> table_;
};

// The segment of a step; null for a leaf.
const PathSegment* segment_of(const ReportNode& n) {
    return n.kind() == ReportNode::Kind::Step ? &static_cast<const ReportStep&>(n).segment
                                              : nullptr;
}

// Whether two of `parts`, the leaves and steps of one level of the tree (reports or pointers),
// may hold equal violations: two leaves, or two steps under one segment. Ghosts hold none.
template <class Parts>
bool level_may_repeat(const Parts& parts, uint64_t seed, WritingTicks& ticks) {
    // A sequence's items stand under rising positions; a level of many other steps (a large
    // dict's keys) is looked at through a table of segments, one of a few by pairs.
    size_t leaves = 0;
    bool rising = true;
    const PathSegment* previous = nullptr;
    for (const auto& part : parts) {
        ticks.step();
        if (part->count() == 0) continue;
        const PathSegment* segment = segment_of(*part);
        if (!segment) {
            if (++leaves > 1) return true;
            continue;
        }
        rising = rising && segment->tag == PathSegment::Tag::Position &&
                 (!previous || previous->position < segment->position);
        previous = segment;
    }
    if (rising) return false;
    if (parts.size() > 16) {
        SegmentSet segments;
        for (const auto& part : parts) {
            ticks.step();
            const PathSegment* segment = segment_of(*part);
            if (segment && !segments.add(*segment, seed, ticks)) return true;
        }
        return false;
    }
    for (size_t i = 0; i < parts.size(); ++i)
        for (size_t j = i + 1; j < parts.size(); ++j) {
            const PathSegment* s = segment_of(*parts[i]);
            const PathSegment* t = segment_of(*parts[j]);
            if (s && t && same_segment(*s, *t)) return true;
        }
    return false;
}

// The parts of a level of the tree: a join's parts, its nested joins' parts flattened in.
void level_parts(std::span<const Report> parts, std::vector<const ReportNode*>& out,
                 WritingTicks& ticks) {
    for (const Report& r : parts) {
        ticks.step();
        if (r->kind() == ReportNode::Kind::Join)
            level_parts(static_cast<const ReportJoin&>(*r).parts(), out, ticks);
        else
            out.push_back(r.get());
    }
}

}  // namespace

// Two violations can be equal only at one path, and two distinct nodes reach one path only
// where a level of the tree holds two leaves (two checks reported at one value) or two steps
// under one segment; a node met again at a path where it was written is skipped anyway. So
// unless some level holds such parts, no violation can repeat another and none is compared.
bool may_repeat(std::span<const Report> found, InterruptPoll* poll) {
    WritingTicks ticks(poll);
    const uint64_t seed = process_hash_seed();
    PointerMap<bool> seen;
    std::vector<std::span<const Report>> levels{found};
    std::vector<const ReportNode*> parts;
    // A map of millions grows telling of the entries it moves.
    auto first_meeting = [&](const ReportNode* n) {
        return seen
            .insert(reinterpret_cast<uintptr_t>(n), true, [&](size_t moved) { ticks.steps(moved); })
            .second;
    };
    while (!levels.empty()) {
        std::span<const Report> level = levels.back();
        levels.pop_back();
        parts.clear();
        level_parts(level, parts, ticks);
        if (level_may_repeat(parts, seed, ticks)) return true;
        for (const ReportNode* n : parts) {
            // A shared node's levels are looked at once, wherever it stands.
            if (n->kind() == ReportNode::Kind::Step && (!n->refs_shared() || first_meeting(n)))
                levels.push_back({&static_cast<const ReportStep*>(n)->child, 1});
        }
    }
    return false;
}

namespace {

// Room for one more violation in `out`. Growing moves every violation written so far, which for
// a million takes longer than a signal may wait: the moves count on the poll.
[[gnu::noinline]] void grow_polled(std::vector<Violation>& out, WritingTicks& ticks) {
    std::vector<Violation> grown;
    grown.reserve(2 * out.capacity());
    for (Violation& v : out) {
        grown.push_back(std::move(v));
        ticks.step();
    }
    out.swap(grown);
    // What is left of them goes one by one too.
    while (!grown.empty()) {
        grown.pop_back();
        ticks.step();
    }
}

}  // namespace

std::vector<Violation> write_violations(std::span<const Report> found, bool first_only,
                                        bool overlapping, bool polling) {
    std::vector<Violation> out;
    if (found.empty()) return out;
    InterruptPoll poll;
    WritingTicks ticks(polling ? &poll : nullptr);
    if (!first_only) {
        uint64_t count = 0;
        for (size_t start = 0; start < found.size(); start += INTERRUPT_POLL_STEPS) {
            const size_t end = std::min(found.size(), start + INTERRUPT_POLL_STEPS);
            for (size_t i = start; i < end; ++i) count += found[i]->count();
            ticks.steps(end - start);
        }
        out.reserve(static_cast<size_t>(std::min<uint64_t>(count, 1 << 16)));
    }
    // Keys, positions and texts come from the checked value: every hash here is seeded.
    const uint64_t seed = process_hash_seed();
    SeenViolations seen;
    PathNumbers numbers;
    WrittenAt written(seed);
    // The segments of the steps the writer stands in, in the tree (no copy until one is written).
    std::vector<const PathSegment*> path;
    // Path numbers are made only where a shared node asks for one; hashes of whole violations only
    // where distinct nodes may hold equal ones.
    constexpr uint32_t UNNUMBERED = UINT32_MAX;
    struct Level {
        uint64_t hash;  // of the path so far, once `hashed`
        bool hashed;
        uint32_t number;             // of the path so far, or UNNUMBERED
        const PathSegment* segment;  // the step's (null at the top)
    };
    std::vector<Level> levels{{0, true, 0, nullptr}};
    auto hash_of_path = [&] {
        size_t known = levels.size() - 1;
        while (!levels[known].hashed) --known;
        for (size_t k = known + 1; k < levels.size(); ++k) {
            levels[k].hash = path_hash(levels[k - 1].hash, *levels[k].segment, seed);
            levels[k].hashed = true;
        }
        return levels.back().hash;
    };
    auto number_of_path = [&] {
        hash_of_path();
        size_t known = levels.size() - 1;
        while (levels[known].number == UNNUMBERED) --known;
        for (size_t k = known + 1; k < levels.size(); ++k)
            levels[k].number =
                numbers.child(levels[k - 1].number, *levels[k].segment, levels[k].hash, ticks);
        return levels.back().number;
    };
    struct Frame {
        const ReportNode* node;
        size_t next;  // the part to visit next (joins), or whether the child was visited (steps)
        bool shared;  // this node or one above it is held elsewhere too: it may be written again
    };
    std::vector<Frame> stack;
    stack.reserve(32);
    levels.reserve(32);
    for (const Report& top : found) {
        stack.push_back({top.get(), 0, top->refs_shared()});
        while (!stack.empty()) {
            ticks.step();
            Frame& f = stack.back();
            const ReportNode* n = f.node;
            if (n->count() == 0) {  // a ghost holds no violation
                stack.pop_back();
                continue;
            }
            if (f.next == 0 && n->refs_shared() && written.again(n, number_of_path(), ticks)) {
                stack.pop_back();
                continue;
            }
            switch (n->kind()) {
                case ReportNode::Kind::Leaf: {
                    const auto& leaf = static_cast<const ReportLeaf&>(*n);
                    if (!leaf.written())
                        internal_fault("a violation was written out before its value text");
                    Violation v;
                    v.path.reserve(path.size());
                    for (const PathSegment* segment : path)
                        v.path.push_back(written_segment(*segment));
                    if (f.shared || overlapping) {
                        v.expected = leaf.expected;
                        v.value = leaf.value;
                    } else {
                        // Written once and never read again: its texts move out.
                        v.expected = std::move(const_cast<ReportLeaf&>(leaf).expected);
                        v.value = std::move(leaf.value);
                    }
                    v.code = leaf.code;
                    bool again = false;
                    if (overlapping) {
                        SeededHash h(seed);
                        h.add(levels.back().hash);
                        h.add(static_cast<uint64_t>(v.code));
                        h.add(hash_bytes_word(v.expected.data(), v.expected.size(), seed));
                        h.add(hash_bytes_word(v.value.data(), v.value.size(), seed));
                        again =
                            seen.seen(out, v, h.finish(), static_cast<uint32_t>(out.size()), ticks);
                    }
                    if (!again) {
                        if (out.size() == out.capacity() &&
                            out.size() >= ReportPolling::REPORT_POLL_NODES) [[unlikely]]
                            grow_polled(out, ticks);
                        out.push_back(std::move(v));
                        if (first_only) return out;
                    }
                    stack.pop_back();
                    break;
                }
                case ReportNode::Kind::Step: {
                    const auto& step = static_cast<const ReportStep&>(*n);
                    if (f.next == 0) {
                        f.next = 1;
                        path.push_back(&step.segment);
                        levels.push_back({0, false, UNNUMBERED, &step.segment});
                        if (overlapping) hash_of_path();
                        const ReportNode* child = step.child.get();
                        stack.push_back({child, 0, f.shared || child->refs_shared()});
                    } else {
                        path.pop_back();
                        levels.pop_back();
                        stack.pop_back();
                    }
                    break;
                }
                case ReportNode::Kind::Join: {
                    const auto& join = static_cast<const ReportJoin&>(*n);
                    if (f.next < join.size) {
                        const ReportNode* part = join.parts()[f.next++].get();
                        stack.push_back({part, 0, f.shared || part->refs_shared()});
                    } else {
                        stack.pop_back();
                    }
                    break;
                }
            }
        }
    }
    return out;
}

namespace {

// The compacted tree of violations given in order, without repeats: each run of violations shares
// the steps of its common path.
class CompactTree {
public:
    // Adds a violation whose path has `size` segments, `segment(k)` the k-th (read again and
    // again) and `take(k)` the k-th to keep (once).
    template <class Segment, class Take>
    void add(size_t size, Segment&& segment, Take&& take, Report leaf) {
        size_t common = 0;
        while (common < levels_.size() && common < size &&
               same_segment(levels_[common].segment, segment(common)))
            ++common;
        while (levels_.size() > common) close_level();
        for (size_t k = common; k < size; ++k) levels_.push_back({take(k), parts_.size()});
        parts_.push_back(std::move(leaf));
    }
    // The tree, with the summary of `r` (whose violations were added); the builder is empty
    // again. What ghosts stood for is not written: where the violations' summary differs, a
    // ghost after them keeps that of the whole, so the first violation and the summary stay.
    Report finish(const Report& r) {
        while (!levels_.empty()) close_level();
        const FindingsSummary s = summarize(parts_);
        if (parts_.empty() || s.depth != r->depth() || s.severe != r->severe() ||
            s.shallow != r->shallow())
            parts_.push_back(report_ghost(r->depth(), r->severe(), r->shallow()));
        Report tree = report_join(parts_);
        parts_.clear();
        return tree;
    }
    // Drops what was added (a build cut short).
    void clear() {
        levels_.clear();
        parts_.clear();
    }

private:
    // The levels open on the path of the last violation, each with where its parts begin among
    // the parts found so far.
    struct Level {
        PathSegment segment;
        size_t first;
    };
    void close_level() {
        Level& top = levels_.back();
        Report step = report_step(std::move(top.segment),
                                  report_join(std::span<const Report>(parts_).subspan(top.first)));
        parts_.resize(top.first);
        parts_.push_back(std::move(step));
        levels_.pop_back();
    }
    std::vector<Level> levels_;
    std::vector<Report> parts_;
};

// Reports of at most this many violations, counted with repeats, are compacted by a plain walk
// of their tree: an item refused for one reason, reported by a few checks that met it (the
// members of an intersection, a remembered answer replayed), is the common case, and the tables
// `write_violations` keeps for large trees would cost it several times the rest.
constexpr uint32_t FEW_VIOLATIONS = 16;

// `compact_report` of a report of few violations. Every node is visited at every path it stands
// at, and a violation equal to one kept before is dropped: what `write_violations` keeps, since
// a node it skips (met again at a path where it was written) holds only such repeats.
struct FewKept {
    size_t first;  // its path: segments[first, first + size)
    size_t size;
    const ReportLeaf* leaf;
};
struct FewFrame {
    const ReportNode* node;
    uint32_t next;  // the part to visit next (joins), or whether the child was (steps)
};
// The room `compact_few` works in, kept by the thread: a long sequence compacts a report per
// item, and making this room afresh for each cost more than the compacting.
struct FewRoom {
    std::vector<const PathSegment*> segments;
    std::vector<FewKept> kept;
    std::vector<const PathSegment*> path;
    std::vector<FewFrame> stack;
    CompactTree tree;
};
thread_local FewRoom few_room;

Report compact_few(const Report& r) {
    FewRoom& room = few_room;
    std::vector<const PathSegment*>& segments = room.segments;
    std::vector<FewKept>& kept = room.kept;
    std::vector<const PathSegment*>& path = room.path;
    std::vector<FewFrame>& stack = room.stack;
    segments.clear();
    kept.clear();
    path.clear();
    stack.clear();
    auto repeats = [&](const FewKept& k, const ReportLeaf& leaf) {
        if (k.size != path.size() || k.leaf->code != leaf.code ||
            k.leaf->expected != leaf.expected || k.leaf->value != leaf.value)
            return false;
        for (size_t i = 0; i < path.size(); ++i)
            if (!same_segment(*segments[k.first + i], *path[i])) return false;
        return true;
    };
    stack.push_back({r.get(), 0});
    while (!stack.empty()) {
        FewFrame& f = stack.back();
        const ReportNode* n = f.node;
        if (n->count() == 0) {  // a ghost holds no violation
            stack.pop_back();
            continue;
        }
        switch (n->kind()) {
            case ReportNode::Kind::Leaf: {
                const auto& leaf = static_cast<const ReportLeaf&>(*n);
                if (!leaf.written())
                    internal_fault("a violation was written out before its value text");
                if (std::none_of(kept.begin(), kept.end(),
                                 [&](const FewKept& k) { return repeats(k, leaf); })) {
                    kept.push_back({segments.size(), path.size(), &leaf});
                    segments.insert(segments.end(), path.begin(), path.end());
                }
                stack.pop_back();
                break;
            }
            case ReportNode::Kind::Step: {
                const auto& step = static_cast<const ReportStep&>(*n);
                if (f.next == 0) {
                    f.next = 1;
                    path.push_back(&step.segment);
                    stack.push_back({step.child.get(), 0});
                } else {
                    path.pop_back();
                    stack.pop_back();
                }
                break;
            }
            case ReportNode::Kind::Join: {
                const auto& join = static_cast<const ReportJoin&>(*n);
                if (f.next < join.size)
                    stack.push_back({join.parts()[f.next++].get(), 0});
                else
                    stack.pop_back();
                break;
            }
        }
    }
    CompactTree& tree = room.tree;
    // Nodes left in the thread's room would outlive the call that made them.
    struct Emptied {
        CompactTree& tree;
        ~Emptied() { tree.clear(); }
    } emptied{tree};
    for (const FewKept& k : kept) {
        const PathSegment* const* at = segments.data() + k.first;
        tree.add(
            k.size, [&](size_t i) -> const PathSegment& { return *at[i]; },
            [&](size_t i) { return written_segment(*at[i]); },
            report_leaf(k.leaf->code, k.leaf->expected, k.leaf->value));
    }
    return tree.finish(r);
}

// Whether a report is compacted already, which it is, as it stands, where it is known to be or
// is made of such parts: a leaf with its text written; a step over a compacted node; a join of
// such leaves and steps under segments all distinct, with one leaf at most, so that no two of
// its violations can be equal and no two of its steps could be one. A sequence nested in
// sequences compacts each item's report as the item is done, at every level, and the report an
// item holds is then made of its own items' compacted reports: compacted afresh, a chain of k
// levels would cost k * k steps, and a tree a copy of its violations per level. Marks what it
// finds compacted, so a report is looked through once however many levels wrap it.
const ReportNode* below_steps(const ReportNode* n) {
    while (!ReportBuild::compact(*n) && n->kind() == ReportNode::Kind::Step)
        n = static_cast<const ReportStep*>(n)->child.get();
    return n;
}

bool compacted_leaf_or_marked(const ReportNode* n) {
    return ReportBuild::compact(*n) ||
           (n->kind() == ReportNode::Kind::Leaf && static_cast<const ReportLeaf*>(n)->written());
}

bool compacted_join(const ReportJoin& join) {
    WritingTicks ticks(nullptr);
    for (const Report& part : join.parts()) {
        ticks.step();
        if (part->count() != 0 && (part->kind() == ReportNode::Kind::Join ||
                                   !compacted_leaf_or_marked(below_steps(part.get()))))
            return false;
    }
    return !level_may_repeat(join.parts(), process_hash_seed(), ticks);
}

bool compacted(const Report& r) {
    const ReportNode* n = below_steps(r.get());
    if (!compacted_leaf_or_marked(n) &&
        !(n->kind() == ReportNode::Kind::Join &&
          compacted_join(static_cast<const ReportJoin&>(*n))))
        return false;
    ReportBuild::mark_compact(*n);
    ReportBuild::mark_compact(*r);
    return true;
}

Report compact_fresh(const Report& r) {
    if (r->count() <= FEW_VIOLATIONS) return compact_few(r);
    std::vector<Violation> written = write_violations(std::span<const Report>(&r, 1), false, true);
    CompactTree tree;
    WritingTicks ticks(nullptr);
    for (Violation& v : written) {
        ticks.step();
        tree.add(
            v.path.size(), [&](size_t k) -> const PathSegment& { return v.path[k]; },
            [&](size_t k) { return std::move(v.path[k]); },
            report_leaf(v.code, std::move(v.expected), std::move(v.value)));
    }
    Report compacted = tree.finish(r);
    // What is left of the violations goes one by one, told as the rest.
    while (!written.empty()) {
        written.pop_back();
        ticks.step();
    }
    return compacted;
}

}  // namespace

Report compact_report(const Report& r) {
    if (!r || compacted(r)) return r;
    Report out = compact_fresh(r);
    if (out) ReportBuild::mark_compact(*out);
    return out;
}

}  // namespace kestrune
