// What a collecting walk finds: violations as a shared tree, relative to the value they concern.
//
// Why a tree. A union decides which of its members to report only after trying them all, and a
// recursive schema reaches one value along many paths; the walk's memory of answers (memo.h)
// hands the same findings to every place that asks again. Were every violation a flat record
// with its whole path, each member, each replay and each level would copy the paths below it:
// a report would cost the depth of the value once more for every level above it. Here a check
// only ever adds nodes at the value it stands at:
// - a leaf is one violation at that value (code, expected text, value text);
// - a step puts what a child found under the child's path segment;
// - a join is several findings at the same value, in order.
// Nodes are immutable once built and counted by reference, so a union keeps a member's findings
// by pointer, the memo stores and replays them by pointer, and a step costs the same whatever
// lies below it. Paths are written out once, when the walk's findings become the error's
// violations (`write_violations`), and only for what is reported.
//
// Summaries. Every node knows, of the violations it holds, the greatest depth of their paths
// below it, whether one of them is severe and whether one lies at the node's own value: all a
// union needs to choose the member it reports, and all an intersection needs to know whether a
// member failed on the value itself.
//
// Duplicates. A report never holds two equal violations (path, code, expected text and value
// text); the first stays where it is. Equal findings arise where several checks report on the
// same value: the members of an intersection that both descend into the same items, whose
// findings below are then most often the very nodes the memo handed to both. The tree keeps
// them as they are, so it never grows by more than a node per check; writing the violations out
// skips a node met again at a path where it was written already (everything below it was
// written there), and drops whatever equal pairs remain. The work is bounded by the nodes and
// paths of the tree, not by the violations it stands for, which can be exponentially many.
//
// Nodes live for one entry point's call: the walk, its memory of answers and the writing of the
// error. They are used by one thread, so the counts are plain integers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/check/violation.h"

namespace kestrune {

class InterruptPoll;
class Report;
struct PathSegment;

class ReportNode {
public:
    enum class Kind : uint8_t { Leaf, Step, Join };

    Kind kind() const { return kind_; }
    // The greatest number of path segments from this node down to a violation.
    uint32_t depth() const { return depth_; }
    // Some violation below has a severe code (violation.h).
    bool severe() const { return severe_; }
    // Some violation lies at this node's value itself (no segment between).
    bool shallow() const { return shallow_; }
    // The number of violations below, counted with repeats; saturates.
    uint32_t count() const { return count_; }
    // Some other node or list holds this node too.
    bool refs_shared() const { return refs_ > 1; }
    // Its memory belongs to an arena (`ReportArena`).
    bool in_arena() const { return arena_; }

protected:
    explicit ReportNode(Kind k) : kind_(k) {}
    ~ReportNode() = default;

private:
    friend class Report;
    friend Report report_step(PathSegment segment, Report child);
    uint32_t refs_ = 1;
    Kind kind_;
    bool severe_ = false;
    bool shallow_ = false;
    bool arena_ : 1 = false;
    // Known to be compacted already (`compact_report`): its violations, each once, every text
    // written, in as few nodes as their order allows.
    mutable bool compact_ : 1 = false;
    uint32_t depth_ = 0;
    uint32_t count_ = 0;
    // The latest step made around this node, while that step lives: one child is put under the
    // same segment by every check that replays it there (the members of a union or an
    // intersection reaching one remembered answer), which then share a single step.
    ReportNode* above_ = nullptr;

    friend struct ReportBuild;
};

// Taking a report apart frees a node at a time, and joining the findings of a long sequence
// under one node goes through them one by one; the report of a sequence holds millions, which
// take longer than a signal may wait. While a `ReportPolling` is open on the thread, it is told
// of every REPORT_POLL_NODES nodes an arena frees and parts a join goes through (`tell`), and may
// look at pending signals, run their handlers and keep what one raised for the one who opened it
// (the work goes on all the same: memory cannot stay held, nor a join half made). The one opened
// last hears; a call made from within a call, by the user's code, opens its own, which closes
// first.
class ReportPolling {
public:
    static constexpr uint32_t REPORT_POLL_NODES = 4096;

    ReportPolling(const ReportPolling&) = delete;
    ReportPolling& operator=(const ReportPolling&) = delete;

    virtual void tell() noexcept = 0;

protected:
    ReportPolling();
    ~ReportPolling();

private:
    ReportPolling* outer_;
};

// The memory of the report nodes of one call that reports: while it lives it is the thread's
// current arena (a call made from within a call, by the user's code, has its own, which ends
// first), and every node made in it must be dropped before it ends.
class ReportArena {
public:
    static constexpr size_t LARGEST = 128;  // larger nodes come from the allocator

    ReportArena();
    ~ReportArena();
    ReportArena(const ReportArena&) = delete;
    ReportArena& operator=(const ReportArena&) = delete;

    void* allocate(size_t bytes);  // a multiple of 8, at most LARGEST
    void release(void* block, size_t bytes) noexcept;
    // The call's ghosts (`report_ghost`), one per summary, made once each.
    Report& ghost_slot(size_t index);

private:
    std::vector<Report> ghosts_;
    static constexpr size_t FIRST_SLAB = size_t{1} << 12;
    static constexpr size_t SLAB = size_t{1} << 16;
    ReportArena* outer_;
    std::vector<void*> slabs_;
    char* next_ = nullptr;
    char* end_ = nullptr;
    void* free_[LARGEST / 8 + 1] = {};
    uint32_t until_told_ = ReportPolling::REPORT_POLL_NODES;  // nodes to free before `tell`
};

// A counted reference to a node; null for "nothing found".
class Report {
public:
    Report() = default;
    Report(const Report& o) : node_(o.node_) {
        if (node_) ++node_->refs_;
    }
    Report(Report&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
    Report& operator=(Report o) noexcept {
        std::swap(node_, o.node_);
        return *this;
    }
    ~Report() {
        if (node_ && --node_->refs_ == 0) destroy(node_);
    }

    explicit operator bool() const { return node_ != nullptr; }
    // No other reference to the node exists.
    bool unique() const { return node_ && node_->refs_ == 1; }
    const ReportNode* get() const { return node_; }
    const ReportNode* operator->() const { return node_; }
    const ReportNode& operator*() const { return *node_; }

    // Takes over a node made with refs 1.
    static Report adopt(ReportNode* node) {
        Report r;
        r.node_ = node;
        return r;
    }
    // One more reference to a live node.
    static Report share(ReportNode* node) {
        ++node->refs_;
        return adopt(node);
    }

private:
    friend Report report_step(PathSegment segment, Report child);
    static void destroy(ReportNode* node) noexcept;
    ReportNode* node_ = nullptr;
};

// Where the walk drops many findings at once (its memories, walk.cpp), a leaf that dies there
// needs no text, so they go before the texts still to be written are written; but a leaf that
// holds the last reference to its value would free it, and its finalizer may be the user's code,
// which runs only once those texts are written. While a `LastReferences` is open on the thread,
// such a reference is handed to it instead of dropped; every other one is dropped, which frees
// nothing.
class LastReferences {
public:
    explicit LastReferences(std::vector<PyObject*>& into);
    ~LastReferences();
    LastReferences(const LastReferences&) = delete;
    LastReferences& operator=(const LastReferences&) = delete;

private:
    friend void let_go_of_value(PyObject* value) noexcept;
    std::vector<PyObject*>& into_;
    LastReferences* outer_;
};
// Drops a leaf's reference to its value (none: null), or hands it to the open LastReferences.
void let_go_of_value(PyObject* value) noexcept;

// The value text of a leaf is written when the leaf is reported, not when it is made: a union
// that tries several members makes many violations that nobody reads, and the text of a value
// (the value formatter, or the value's own `repr`) is by far the dearest part of one. Until
// then the leaf holds the value itself. The walk writes the texts it still holds before it
// calls anything that could change a value (walk.h, `user_code_may_run`) and when it ends, so
// every text is the one the value had when the leaf was made.
struct ReportLeaf final : ReportNode {
    ReportLeaf() : ReportNode(Kind::Leaf) {}
    ~ReportLeaf() { let_go_of_value(object); }
    ViolationCode code = ViolationCode::ValidationError;
    std::string expected;
    mutable std::string value;
    mutable PyObject* object = nullptr;  // owned; null once `value` is written or being written

    bool written() const { return object == nullptr; }
};

struct ReportStep final : ReportNode {
    ReportStep() : ReportNode(Kind::Step) {}
    PathSegment segment;
    Report child;
};

// Its parts lie in the same allocation, after it: a deep report holds one join per check that
// found more than one thing, most of them of two parts.
struct alignas(Report) ReportJoin final : ReportNode {
    // A join of `count` null parts, to be filled.
    static ReportJoin* make(uint32_t count);
    static void destroy(ReportJoin* join) noexcept;

    std::span<Report> parts() { return {reinterpret_cast<Report*>(this + 1), size}; }
    std::span<const Report> parts() const {
        return {reinterpret_cast<const Report*>(this + 1), size};
    }

    uint32_t size = 0;  // each part holds at least one violation

private:
    ReportJoin() : ReportNode(Kind::Join) {}
};
static_assert(sizeof(ReportJoin) % alignof(Report) == 0);

// The findings of one check at its value, in order; what a collecting `WalkContext` appends to.
using Findings = std::vector<Report>;

// Ghosts. A fail-fast report shows one violation, but a union there must still know how deep
// and how severely each member failed, so its members are checked in collect mode (unions.cpp).
// What they find beyond their first violation only counts for those summaries: it is kept as a
// ghost, a leaf that holds no violation (`count()` 0) and only the summary of what it stands for.
// A step or join of ghosts is a ghost again, so what a member finds past its first violation
// costs no memory that grows with it. Ghosts are never written out: the violation a fail-fast
// report writes is the first of a list, which is real (walk.h, `WalkShared::ghosting`). A
// computation the memo keeps reports into a list of its own, whose first violation is real so
// that it serves wherever it is replayed (memo.h); past the first violation of the list around
// it, what it found (or a replay of it) is put there as a ghost too, while the memo keeps it
// whole. Otherwise a list could hold the real findings of thousands of such computations, and
// each of their texts would be written before the memo lets them go.
Report report_ghost(uint32_t depth, bool severe, bool shallow);
// One violation at the value.
Report report_leaf(ViolationCode code, std::string expected, std::string value);
// One violation at the value, whose text is written later (`object` is not null).
Report report_leaf_of(ViolationCode code, std::string expected, PyObject* object);
// `child`'s violations under one more path segment.
Report report_step(PathSegment segment, Report child);

// Replaces `found[from..]` by one step under `segment` holding them (nothing when empty).
void nest_since(Findings& found, size_t from, PathSegment segment);
// Replaces `found[from..]` by one node holding them, and answers it (null when empty).
Report gather_since(Findings& found, size_t from);
// Replaces `found[from..]` by one ghost of their summary (nothing when empty).
void ghost_since(Findings& found, size_t from);

// Of some findings: the greatest depth, and whether one is severe or shallow.
struct FindingsSummary {
    uint32_t depth = 0;
    bool severe = false;
    bool shallow = false;
};
FindingsSummary summarize(std::span<const Report> found);

// The first violation of `r` alone, with its path (`r` itself when it holds one violation).
Report first_violation_of(const Report& r);
// The leaf of the first violation of `r`; `r` must hold one.
const ReportLeaf& first_leaf(const Report& r);

// The violations of `found`, with their paths, in order and without repeats; only the first
// when `first_only`. A node met again at a path where it was written is skipped whole; equal
// violations of distinct nodes are looked for only when `overlapping` says some may exist (two
// checks reported at one value: an intersection's members, a set's elements, a record clause's
// key and value). When `polling`, pending signals are looked at as the walk does, and a
// handler's exception ends the writing (`py::ErrorAlreadySet`).
std::vector<Violation> write_violations(std::span<const Report> found, bool first_only,
                                        bool overlapping, bool polling = false);
// Whether distinct nodes of `found` may hold equal violations (what `overlapping` asks). With a
// poll, pending signals are looked at as `write_violations` does.
bool may_repeat(std::span<const Report> found, InterruptPoll* poll = nullptr);

// The violations of `r`, every value text written, as a tree of as few nodes as their order
// allows: the same violations in the same order, without repeats, each run of violations sharing
// the steps of its common path. A report built of answers remembered at many places (a walk near
// the limits) holds far more nodes than violations; compacted, it holds about a step per segment.
Report compact_report(const Report& r);

}  // namespace kestrune
