// Back edges of recursive schemas in the membership walk, with the guard against cyclic values
// and the memory of answers already decided.
//
// A back edge stands for a definition of the schema; checking it checks the definition's node
// against the same value. Two things can make that run forever or very deep: a value that
// contains itself (a list holding itself, checked against a recursive list schema), and a
// value nested far deeper than any sensible document. The `RecursionGuard` holds the (value
// identity, definition) pairs being unfolded on the current path from the root: meeting a pair
// again means the walk came back to the same value through the same definition, which can only
// repeat, so the check fails with `recursion_loop`. More than 128 levels of recursion fail
// with `recursion_limit`, where a level is a value: definitions unfolded one inside the other
// at the same value (a recursive schema nested in another) share the level of that value, so
// the guard measures how deep the value is, not how many definitions the schema has, and never
// refuses a shallow member of a validator the finish step accepted. The loop test comes first,
// so a cycle is named as a cycle even at the limit.
//
// The guard is borrowed only for the lookup, push and pop, never across the nested check: Python
// code run inside (a predicate validating another value) starts walks with guards of their own,
// so a second borrow of one guard can only be a broken invariant.
//
// Every back edge also consults and feeds the walk's memory of decided answers (memo.h), which
// keeps walks that retry alternatives polynomial.
#include <algorithm>

#include "bindings/check/checks.h"
#include "bindings/check/memo.h"
#include "bindings/check/precompute.h"
#include "core/util/fault.h"
#include "core/util/hash.h"

namespace kestrune {

using ir::SchemaNode;

namespace {

// The faults of broken invariants, out of line: the message they build would otherwise take
// room in the frame of `check_back_edge`, which sits between every two recursion levels.
[[noreturn, gnu::cold, gnu::noinline]] void guard_borrowed_twice() {
    internal_fault("the recursion guard of a membership walk was borrowed twice");
}

[[noreturn, gnu::cold, gnu::noinline]] void missing_definition() {
    internal_fault("the membership walk met a back edge to a definition that does not exist");
}

class GuardBorrow {
public:
    explicit GuardBorrow(RecursionGuard& guard) : guard_(guard) {
        if (guard_.borrowed) guard_borrowed_twice();
        guard_.borrowed = true;
    }
    ~GuardBorrow() { guard_.borrowed = false; }
    GuardBorrow(const GuardBorrow&) = delete;
    GuardBorrow& operator=(const GuardBorrow&) = delete;

private:
    RecursionGuard& guard_;
};

enum class GuardAnswer : uint8_t { Entered, Loop, Limit };

// A loop came back to the open pair at `position`: the values from that pair on lie on a cycle.
[[gnu::cold, gnu::noinline]] GuardAnswer loop_at(WalkShared& shared, size_t position) {
    RecursionGuard& guard = shared.guard;
    ++shared.loop_hits;
    shared.last_loop = guard.pushes;
    shared.loop_floor = std::min(shared.loop_floor, guard.pairs[position].time);
    guard.mark_cycle(position);
    return GuardAnswer::Loop;
}

[[gnu::always_inline]] inline GuardAnswer enter(WalkShared& shared, uintptr_t identity,
                                                uint64_t definition, bool python) {
    RecursionGuard& guard = shared.guard;
    GuardBorrow borrow(guard);
    if (const int64_t at = guard.find(identity, definition); at >= 0) [[unlikely]]
        return loop_at(shared, static_cast<size_t>(at));
    const auto& pairs = guard.pairs;
    const bool opens_level = pairs.empty() || pairs.back().identity != identity;
    if (opens_level && guard.levels >= MAX_RECURSION_DEPTH) return GuardAnswer::Limit;
    guard.push(identity, definition, opens_level, python);
    return GuardAnswer::Entered;
}

[[gnu::always_inline]] inline void leave(RecursionGuard& guard) {
    GuardBorrow borrow(guard);
    guard.pop();
}

template <class V>
[[gnu::cold, gnu::noinline]] void push_guard_violation(WalkContext& ctx, GuardAnswer answer,
                                                       V value) {
    if (!ctx.collecting()) return;
    if (answer == GuardAnswer::Loop)
        push_violation(ctx, ViolationCode::RecursionLoop, "a finite (non-cyclic) value", value);
    else
        push_violation(ctx, ViolationCode::RecursionLimit,
                       "at most " + std::to_string(MAX_RECURSION_DEPTH) + " levels of recursion",
                       value);
}

// What the memo knows of (value, definition) where the walk stands (see memo.h): an answer in the
// walk's mode that still holds, else, for a collecting walk, a boolean "no" that holds here (the
// value is then known to be outside, which spares the members of a union their boolean probes;
// the computation that leans on it must count what that "no" met, see `replayed`).
struct Recalled {
    const WalkMemo::Entry* entry = nullptr;
    const WalkMemo::Entry* refusal = nullptr;
};

// The guard's count of pushes at the newest pair still open that came before the latest loop
// refusal (0: none): an answer computed before it may rest on a pair that now lies on the path
// (memo.h, "Loops").
uint64_t dirty_until(const WalkShared& shared) {
    if (shared.loop_hits == 0) return 0;
    const auto& pairs = shared.guard.pairs;
    auto after = std::upper_bound(
        pairs.begin(), pairs.end(), shared.last_loop,
        [](uint64_t time, const RecursionGuard::Pair& p) { return time < p.time; });
    return after == pairs.begin() ? 0 : std::prev(after)->time;
}

// The number of the first `count` open pairs (RecursionGuard::path_number). Past the bound on
// numbered paths, or on the answers kept on them, the paths are numbered afresh, every answer
// kept under an old number dropped first (memo.h, "Numbering afresh").
uint32_t open_path_number(WalkShared& shared, size_t count) {
    RecursionGuard& guard = shared.guard;
    const bool full = shared.memo && shared.memo->path_entries() >= WalkMemo::MAX_PATH_ENTRIES;
    if (full || !guard.room_for_path(count)) {
        if (shared.memo) shared.memo->forget_paths();
        guard.renumber_paths();
    }
    return guard.path_number(count);
}

Recalled recall(const WalkContext& ctx, uintptr_t identity, uint32_t definition, int64_t length) {
    using Class = WalkMemo::Class;
    const WalkShared& shared = ctx.shared;
    Recalled out;
    const WalkMemo& memo = *shared.memo;
    const uint32_t mode = WalkMemo::mode_of(static_cast<uint8_t>(ctx.mode), shared.reading);
    const uint32_t boolean = WalkMemo::BOOLEAN;
    const uint64_t depth = shared.depth;
    const uint32_t levels = shared.guard.levels;
    const uint64_t dirty = dirty_until(shared);
    // The value is the container it was, and no loop refused since could reach into the answer.
    const bool cycles_open = shared.guard.cyclic_open != 0;
    auto still_valid = [&](const WalkMemo::Entry* e) {
        return e && e->length == length && (!cycles_open || (!e->looped && e->started > dirty));
    };
    // Exact measures are in the key; in the others the computation must still fit here.
    auto holds_here = [&](const WalkMemo::Entry* e) {
        if (!still_valid(e)) return false;
        const Class c = WalkMemo::class_of(e->kind);
        return (WalkMemo::depth_exact(c) || depth + e->depth_height <= MAX_WALK_DEPTH) &&
               (WalkMemo::levels_exact(c) || levels + e->guard_height <= MAX_RECURSION_DEPTH);
    };
    // Looks for an answer in the walk's mode; for a collecting walk, a boolean one (a "yes" needs
    // no report and serves every mode; a "no" is kept as the hint); for a boolean walk under no
    // reading, a collecting one (only plain ones are kept by collecting walks).
    auto search = [&](uint32_t path, auto&& usable) {
        for (const Class c :
             {Class::Fits, Class::ExactLevels, Class::ExactDepth, Class::ExactBoth}) {
            auto find = [&](uint32_t in_mode) -> const WalkMemo::Entry* {
                if (!memo.holds(in_mode, c)) return nullptr;
                const uint32_t kind = WalkMemo::kind(in_mode, c, depth, levels);
                if (const WalkMemo::Entry* e = memo.find(identity, definition, kind, path);
                    usable(e))
                    return e;
                if (path != 0) return nullptr;
                const WalkMemo::Entry* e = memo.find_lasting(identity, definition, kind);
                return usable(e) ? e : nullptr;
            };
            if ((out.entry = find(mode))) return true;
            if (ctx.collecting()) {
                if (const WalkMemo::Entry* e = find(boolean)) {
                    if (e->answer) {
                        out.entry = e;
                        return true;
                    }
                    if (!out.refusal) out.refusal = e;
                }
            } else if (shared.reading == 0) {
                for (const uint32_t collecting : {0u, 1u})
                    if ((out.entry = find(collecting))) return true;
            }
        }
        return false;
    };
    if (search(0, holds_here)) return out;
    // An answer that holds on the path open here: the very same pairs stand open, so the
    // computation would meet the very same loops and the same recursion levels (memo.h, "On a
    // path").
    if (memo.path_entries() != 0 && shared.loop_hits != 0) {
        WalkShared& walk = ctx.shared;
        if (const uint32_t path = open_path_number(walk, walk.guard.pairs.size() - 1)) {
            auto fits = [&](const WalkMemo::Entry* e) {
                if (!e || e->length != length) return false;
                const Class c = WalkMemo::class_of(e->kind);
                return WalkMemo::depth_exact(c) || depth + e->depth_height <= MAX_WALK_DEPTH;
            };
            if (search(path, fits)) return out;
        }
    }
    // Limits only add refusals to a monotone definition, and only when they read as refusals.
    if (shared.reading == 0 && memo.holds(boolean, Class::Refusal)) {
        const uint32_t kind = WalkMemo::kind(boolean, Class::Refusal);
        for (const WalkMemo::Entry* e : {memo.find(identity, definition, kind),
                                         memo.find_lasting(identity, definition, kind)}) {
            if (!still_valid(e) || depth < e->depth || levels < e->levels) continue;
            if (!ctx.collecting())
                out.entry = e;
            else if (!out.refusal)
                out.refusal = e;
            break;
        }
    }
    return out;
}

// The length of a list, dict or set (whatever its class: the builtin storage's), else -1. JSON
// trees never change.
template <class V>
int64_t container_length(V value) {
    if constexpr (V::is_python) {
        PyObject* o = value.object();
        const unsigned long flags = PyType_GetFlags(Py_TYPE(o));
        if (flags & Py_TPFLAGS_LIST_SUBCLASS) return PyList_GET_SIZE(o);
        if (flags & Py_TPFLAGS_DICT_SUBCLASS) return PyDict_GET_SIZE(o);
        // Only a set is left to ask about, which the type flags do not tell: the common scalars
        // answer without a subclass test.
        if (o == Py_None ||
            (flags & (Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS |
                      Py_TPFLAGS_BYTES_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) ||
            PyFloat_CheckExact(o))
            return -1;
        if (PyAnySet_Check(o)) return PySet_GET_SIZE(o);
    }
    return -1;
}

// An answer found again stands for its computation: an enclosing computation reaches as high as
// it reached, and meets the limits it met. A refusal found at a deeper place may meet either
// limit there, so it counts as both.
void replayed(const WalkMemo::Entry& e, WalkShared& shared) {
    using Class = WalkMemo::Class;
    // The computation's loop back to an open pair happens again: the computation around holds on
    // this path alone.
    if (e.loop_position != WalkMemo::NO_LOOP) loop_at(shared, e.loop_position);
    shared.depth_peak = std::max<uint64_t>(shared.depth_peak, shared.depth + e.depth_height);
    shared.guard_peak = std::max(shared.guard_peak, shared.guard.levels + e.guard_height);
    const Class c = WalkMemo::class_of(e.kind);
    const bool refusal = c == Class::Refusal;
    if (refusal || WalkMemo::depth_exact(c)) ++shared.depth_hits;
    if (refusal || WalkMemo::levels_exact(c)) ++shared.level_hits;
}

// Appends a remembered report at the value.
void replay(const WalkMemo& memo, const WalkMemo::Entry& e, WalkContext& ctx) {
    if (!e.report || !ctx.collecting()) return;
    const Report& r = memo.report_of(e);
    if (!r) return;  // made again, it found nothing
    const bool real = r->count() != 0;
    // Past the first violation of a fail-fast walk's list, what it found counts only for the
    // summaries: the list holds none of its leaves, whose texts would otherwise be written when
    // the memories go.
    if (real && ghosted(ctx, r->depth(), r->severe(), r->shallow())) return;
    ctx.found.push_back(ctx.mode == CheckMode::FailFast && real ? first_violation_of(r) : r);
}

// `path`: 0, or the open path the answer holds on alone, with the position on it of the earliest
// pair a loop of the computation came back to.
[[gnu::noinline]] void remember(const Snapshot& d, uintptr_t identity, PyObject* object,
                                uint32_t definition, bool member, bool looped, uint32_t path,
                                uint16_t loop_position, WalkContext& ctx) {
    using Class = WalkMemo::Class;
    WalkShared& shared = ctx.shared;
    const size_t added = ctx.found.size() - d.found;
    if (ctx.collecting() && member && added != 0) return;  // not a shape this memo expects
    shared.holds_memories = true;
    if (!shared.memo) shared.memo = std::make_unique<WalkMemo>();
    WalkMemo& memo = *shared.memo;
    const bool met_depth = shared.depth_hits != d.depth_hits;
    const bool met_levels = shared.level_hits != d.level_hits;
    const Class c = WalkMemo::exact_in(met_depth, met_levels);
    WalkMemo::Entry e{.identity = identity, .length = d.length, .started = d.started,
                      .definition = definition, .path = path,
                      .depth = static_cast<uint16_t>(d.depth),
                      .levels = static_cast<uint16_t>(d.levels),
                      .depth_height = static_cast<uint16_t>(shared.depth_peak - d.depth),
                      .guard_height = static_cast<uint16_t>(shared.guard_peak - d.levels),
                      .loop_position = loop_position, .answer = member, .looped = looped};
    const uint32_t mode = WalkMemo::mode_of(static_cast<uint8_t>(ctx.mode), shared.reading);
    // Below a value that something besides its holder holds, the walk may come back along
    // another way once the retrying checks open now are done. What is kept for the rest of the
    // walk (memo.h, "Values met again"): an answer that met no limit, the shallowest refusal, and
    // an answer exact in a measure at the first few levels it is decided at.
    const bool shared_here = path == 0 && shared.below_shared;
    e.lasting = shared_here && c == Class::Fits;
    if (c != Class::Fits && !member && path == 0 && shared.reading == 0 && shared.tables &&
        shared.tables->monotone(definition)) {
        const uint32_t refusal = WalkMemo::kind(WalkMemo::BOOLEAN, Class::Refusal);
        const WalkMemo::Entry* known = shared_here
                                           ? memo.find_lasting(identity, definition, refusal)
                                           : memo.find(identity, definition, refusal);
        // Keep the shallowest refusal: it covers more places.
        if (!known || known->length != e.length ||
            (d.depth <= known->depth && d.levels <= known->levels)) {
            WalkMemo::Entry r = e;
            r.kind = refusal;
            r.lasting = shared_here;
            memo.store(r, Report());
            if (object) memo.keep_once(object, r.lasting);
            shared.holds_lasting = shared.holds_lasting || r.lasting;
        }
    }
    shared.holds_lasting = shared.holds_lasting || e.lasting;
    if (object) memo.keep_once(object, e.lasting);
    e.kind = WalkMemo::kind(mode, c, d.depth, d.levels);
    // A collecting answer serves boolean walks too (`recall`). The parent keeps the very node the
    // memo keeps: findings replayed elsewhere are then known by identity (report.h).
    Report findings = ctx.collecting() ? gather_since(ctx.found, d.found) : Report();
    if (shared.below_shared && !e.lasting) shared.holds_shared_answers = true;
    if (shared_here && c != Class::Fits) {
        WalkMemo::Entry kept = e;
        kept.lasting = true;
        if (memo.store(kept, findings, shared.guard.pushes - d.started)) {
            if (object) memo.keep_once(object, true);
            shared.holds_lasting = true;
        }
    }
    memo.store(e, std::move(findings));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The guard's pairs as a set: linear probing over positions into `pairs`. Pairs leave in the
// order they came, so a pop removes the newest entry of its chain; the entries after it in the
// chain are moved back to close the gap.

size_t RecursionGuard::slot_of(uintptr_t identity, uint64_t definition) const {
    MulRotHash h;
    h.add(identity);
    h.add(definition);
    return static_cast<size_t>(h.finish()) & (slots_.size() - 1);
}

int64_t RecursionGuard::find_indexed(uintptr_t identity, uint64_t definition) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(identity, definition);; i = (i + 1) & mask) {
        const uint32_t at = slots_[i];
        if (at == 0) return -1;
        const Pair& p = pairs[at - 1];
        if (p.identity == identity && p.definition == definition) return at - 1;
    }
}

uint64_t RecursionGuard::PathSlot::hash() const {
    MulRotHash h;
    h.add(before);
    h.add(identity);
    h.add(definition);
    return h.finish();
}

uint32_t RecursionGuard::path_number(size_t count) {
    size_t known = count;
    while (known > 0 && pairs[known - 1].path == 0) --known;
    uint32_t number = known == 0 ? 1 : pairs[known - 1].path;
    for (size_t k = known; k < count; ++k) {
        Pair& p = pairs[k];
        PathSlot key{number, 0, p.identity, p.definition};
        auto [slot, fresh] = path_numbers_.place(key.hash(), [&](const PathSlot& s) {
            return s.before == number && s.identity == p.identity && s.definition == p.definition;
        });
        if (fresh) {
            key.number = static_cast<uint32_t>(path_numbers_.size()) + 1;
            *slot = key;
            if (p.python && named_values_.insert(p.identity, true).second)
                named_.push_back(py::Ref::borrow(reinterpret_cast<PyObject*>(p.identity)));
        }
        number = p.path = slot->number;
    }
    return number;
}

void RecursionGuard::renumber_paths() {
    path_numbers_ = ProbeTable<PathSlot>();
    for (Pair& p : pairs) p.path = 0;
}

void RecursionGuard::mark_cycle(size_t position) {
    bool fresh = false;
    for (size_t k = position; k < pairs.size(); ++k) {
        const Pair& p = pairs[k];
        if (p.identity == 0) continue;  // a pair standing for a value not yet built
        if (!cyclic_values_.insert(p.identity, true).second) continue;
        fresh = true;
        // Held for the walk: a value that user code lets go must not leave its mark to another
        // value made at its address.
        if (p.python)
            cyclic_held_.push_back(py::Ref::borrow(reinterpret_cast<PyObject*>(p.identity)));
    }
    if (!fresh) return;
    // Every open pair of such a value, also one before `position` at the same value.
    for (Pair& p : pairs) {
        if (p.cyclic || !cyclic_values_.contains(p.identity)) continue;
        p.cyclic = true;
        ++cyclic_open;
    }
}

void RecursionGuard::rebuild(size_t slots) {
    slots_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t k = 0; k < pairs.size(); ++k) {
        size_t i = slot_of(pairs[k].identity, pairs[k].definition);
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = static_cast<uint32_t>(k + 1);
    }
}

void RecursionGuard::index_last() {
    if (pairs.size() * 2 > slots_.size()) {
        rebuild(std::max<size_t>(64, slots_.size() * 2));
        return;
    }
    const Pair& pair = pairs.back();
    const size_t mask = slots_.size() - 1;
    size_t i = slot_of(pair.identity, pair.definition);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(pairs.size());
}

void RecursionGuard::unindex_last() {
    const Pair& last = pairs.back();
    const auto position = static_cast<uint32_t>(pairs.size());
    const size_t mask = slots_.size() - 1;
    size_t i = slot_of(last.identity, last.definition);
    while (slots_[i] != position) i = (i + 1) & mask;
    // Backward-shift deletion: move later members of the probe chain into the hole.
    size_t hole = i;
    for (size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
        const Pair& p = pairs[slots_[j] - 1];
        const size_t home = slot_of(p.identity, p.definition);
        // The entry at j may move to the hole when its home does not lie in (hole, j].
        const bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (!between) {
            slots_[hole] = slots_[j];
            hole = j;
        }
    }
    slots_[hole] = 0;
}

namespace {

// Before a computation the memo may keep: what it needs to know afterwards goes on the walk's
// own stack of snapshots, not on the C stack, whose frames sit between every two levels.
//
// A known refusal (`refusal`) counts as replayed within the computation (memo.h, "A known
// refusal").
[[gnu::noinline]] void begin_computation(WalkShared& shared, size_t found, int64_t length,
                                         const WalkMemo::Entry* refusal) {
    shared.snapshots.push_back({shared.mutations, shared.depth_hits, shared.level_hits,
                                shared.depth, shared.depth_peak, shared.guard.levels,
                                shared.guard_peak, found, length, shared.guard.pairs.back().time,
                                shared.loop_floor, shared.outsider_depth, shared.has_real});
    shared.has_real = false;
    shared.loop_floor = UINT64_MAX;
    shared.depth_peak = peak_reach(shared.depth);
    shared.guard_peak = shared.guard.levels;
    shared.outsider_depth = 0;
    if (refusal) {
        replayed(*refusal, shared);
        shared.outsider_depth = shared.depth + 1;
    }
}

// After it (its pair left already): remembers the answer where it may be reused, and folds what
// the computation met into the one around it.
[[gnu::noinline]] void end_computation(uintptr_t identity, PyObject* object, uint32_t definition,
                                       bool member, int64_t length_now, WalkContext& ctx) {
    WalkShared& shared = ctx.shared;
    const Snapshot d = shared.snapshots.back();
    shared.snapshots.pop_back();
    shared.outsider_depth = d.outsider_depth;
    shared.has_real = d.had_real || shared.has_real;
    // An answer is kept only when no loop in its computation came back to a pair pushed before
    // it began, nothing in it saw a container change, and the value is still the container it
    // was.
    const uint64_t loops_to = shared.loop_floor;
    shared.loop_floor = std::min(d.loop_floor, loops_to);
    RecursionGuard& guard = shared.guard;
    if (!shared.stop && shared.mutations == d.mutations && length_now == d.length) {
        if (loops_to >= d.started) {
            const bool looped = loops_to != UINT64_MAX;
            remember(d, identity, object, definition, member, looped, 0, WalkMemo::NO_LOOP, ctx);
            // Where values known to lie on a cycle stand open, an answer that met loops, or one
            // made before the latest loop refusal, is not taken up (`recall`); it still holds
            // where the very same pairs stand open again.
            if (guard.cyclic_open != 0 && (looped || d.started <= dirty_until(shared)))
                if (const uint32_t path = open_path_number(shared, guard.pairs.size()))
                    remember(d, identity, object, definition, member, looped, path,
                             WalkMemo::NO_LOOP, ctx);
        } else if (guard.pairs.size() < WalkMemo::NO_LOOP) {
            // A loop came back to a pair open before the computation began: the answer holds
            // where the very same pairs stand open ("On a path", memo.h).
            const auto at = std::lower_bound(
                guard.pairs.begin(), guard.pairs.end(), loops_to,
                [](const RecursionGuard::Pair& p, uint64_t time) { return p.time < time; });
            if (const uint32_t path = open_path_number(shared, guard.pairs.size()))
                remember(d, identity, object, definition, member, true, path,
                         static_cast<uint16_t>(at - guard.pairs.begin()), ctx);
        }
    }
    // Past the first violation of a fail-fast walk's list, what the computation found counts
    // only for the summaries (report.h, ghosts); the memo keeps it whole for a replay.
    if (d.had_real && shared.ghosting) ghost_since(ctx.found, d.found);
    shared.depth_peak = std::max(shared.depth_peak, d.depth_peak);
    shared.guard_peak = std::max(shared.guard_peak, d.guard_peak);
}

}  // namespace

// The back edge where the memo is asked or fed (its pair entered already). Out of line: the frame
// of `check_back_edge` sits between every two recursion levels of a plain walk.
template <class V>
[[gnu::noinline]] bool check_remembering(uint64_t definition, V value, WalkContext& ctx) {
    WalkShared& shared = ctx.shared;
    // A report's own retrying checks may stand open where user code ran outside the schema's.
    if (shared.unretried_calls != shared.memories_calls) [[unlikely]]
        forget_before_user_code(shared);
    const uintptr_t identity = value.identity();
    if (shared.guard.levels > shared.guard_peak) shared.guard_peak = shared.guard.levels;
    const auto index = static_cast<uint32_t>(definition);
    const int64_t length = container_length(value);
    const WalkMemo::Entry* refusal = nullptr;
    if (shared.memo) {
        const Recalled known = recall(ctx, identity, index, length);
        if (const WalkMemo::Entry* e = known.entry) {
            // The answer stands for its computation, which had this pair open.
            replayed(*e, shared);
            leave(shared.guard);
            replay(*shared.memo, *e, ctx);
            return e->answer;
        }
        refusal = known.refusal;
    }
    if (shared.retries == 0) {
        // Nothing will ask again: decide without keeping the answer.
        bool member = check_node(shared.definitions[definition], value, ctx);
        leave(shared.guard);
        return member;
    }
    begin_computation(shared, ctx.found.size(), length, refusal);
    const bool member = check_node(shared.definitions[definition], value, ctx);
    leave(shared.guard);
    PyObject* object = nullptr;
    if constexpr (V::is_python) object = value.object();
    end_computation(identity, object, index, member, container_length(value), ctx);
    return member;
}

template <class V>
bool check_back_edge(const SchemaNode& node, V value, WalkContext& ctx) {
    const uint64_t definition = node.word;
    WalkShared& shared = ctx.shared;
    if (definition >= shared.definitions.size()) missing_definition();
    const GuardAnswer answer = enter(shared, value.identity(), definition, V::is_python);
    if (answer != GuardAnswer::Entered) [[unlikely]] {
        if (answer == GuardAnswer::Limit) {
            ++shared.level_hits;
            if (limit_admits(shared.reading, Reading::RECURSION)) return true;
        }
        push_guard_violation(ctx, answer, value);
        return false;
    }
    // Remembered answers are taken up only where a check that may retry stands open (elsewhere a
    // value is decided afresh, as the plain walk decides it).
    if (shared.retrying != 0 && (shared.memo || shared.retries != 0))
        return check_remembering(definition, value, ctx);
    // Nothing was remembered and nothing will ask again: decide without the memo (and no
    // computation it could keep is open, so no peak needs to move).
    const bool member = check_node(shared.definitions[definition], value, ctx);
    leave(shared.guard);
    return member;
}

KESTRUNE_INSTANTIATE_CHECK(check_back_edge)

}  // namespace kestrune
