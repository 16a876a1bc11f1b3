// The answers a walk remembers: (definition, value) pairs it has decided, to answer them again.
//
// Why. A union retries its members on the same value, an intersection's members all check it,
// and a record's report walks a field again after its boolean pass; below a back edge each retry
// can hold further retries, so a walk over a recursive schema can take time exponential in the
// depth of the value (a union of two list members over a deeply nested list, say). Remembering
// the answer of each back edge for each value it has met makes every such walk polynomial, at
// every depth: far from the limits, close to them, at them and past them.
//
// When an answer may be reused. When recomputing it would give the same answer and report the
// same violations, taking calls into user code as functions of their arguments (calls.h: the
// walk answers a repeated call from its memory of calls, so a recomputation would make no call
// a replay skips):
// - the value is still what it was: a list, dict or set has the length it had when the answer
//   was made (`Entry::length`), and nothing in the computation saw a container change under its
//   check. The memory keeps every value it holds answers about alive, so an address names one
//   value for the whole walk. (A change made by user code that keeps the value's length is not
//   seen, nor is one inside the containers the value holds, which only a pass over the value
//   could find at each replay: user code should not change what it is asked about, and a
//   predicate is called at most once per value and walk anyway.)
// - no loop in the computation came back to a pair pushed before it began (its answer would
//   then rest on where it was made), and what it met of the guard still holds (see "Loops").
// - the computation, replayed where the walk stands now, meets each limit exactly where it met
//   it before. The two limits are independent measures (walk levels against the nesting limit,
//   recursion levels against the recursion limit), and each is judged on its own:
//   - a computation that met no refusal by a limit stays clear of it wherever its height in that
//     measure still fits below the limit. Each entry keeps its heights: recursion levels exactly;
//     walk levels exactly from 32 levels below the nesting limit on, where every level updates
//     the walk's peak, and above that as far as the 32-level boundaries where levels are counted
//     tell (up to the next boundary, so a height is never taken for less than it is);
//   - a computation refused by a limit holds at the very same level of that measure (the key
//     carries it), where the limit falls exactly where it fell.
//   An answer found again counts, for the computation around it, as the computation it stands
//   for: as high (measured from its own pair, which is open while it is replayed), and met by
//   the same limits. Likewise a shortcut that answers for checks it does not make (a union's
//   members skipped by their shapes, items admitted unseen) raises the heights as far as those
//   checks would have reached: where they would meet a limit the shortcut is not taken, and the
//   heights keep a replay from places where it would not be.
// A replayed computation can then differ from the remembered one only where it meets a pair the
// guard holds now and did not hold then, which takes a cycle through the value. For the walk to
// have come here along such a cycle, something on the way must have been refused: by a loop
// (below), or by a limit at a place the remembered computation passed too, one level or more
// higher up, where it would then have been refused as well, or found too deep to replay here.
//
// Loops. Say the walk stands at (value v, definition d) below an open pair p = (u, e), and a
// remembered computation E of (v, d) would, recomputed here, reach p: u reaches v and v reaches
// u, so both lie on a cycle of the value. E met no loop at a pair pushed before it began. Either
// E, going on from p, came back to (v, d), a loop whose pairs from (v, d) up all lie on the
// cycle, u's among them; or it did not, while the walk went from p down to (v, d): the two
// explorations from p, the same checks on the same values, answered differently somewhere,
// which only a loop test (or a limit, as above) can make them do, and that loop came back to a
// pair standing before p on its path, so p's pair lay between the two. Whenever a loop is
// refused, the walk marks the values of the pair it came back to and of every pair after it as
// lying on a cycle, and keeps count of the open pairs of marked values. So in the case above u
// is marked, and its pair is open: where no open pair's value is known to lie on a cycle, every
// remembered answer holds. Where one is, an answer whose computation met no loop at all still
// holds if it began after the latest pair pushed before the latest loop refusal: if it began
// after p was pushed, p was on the guard all through it, and reaching p would have been a loop;
// if before, the walk's exploration from p must have met a loop since p was pushed, which makes
// p's push come before that refusal. So a value that holds itself (a YAML anchor, a pickled
// object graph) costs only the answers about the values on its cycles and above them, not
// everything the walk remembers, and a chain with such a value at its bottom is decided once.
//
// Why heights are exact near the nesting limit. A value nested close to the limits is reached
// along paths of different lengths (a union whose members wrap the same recursion in one node
// more or less), so the same (value, definition) comes up at many walk levels. Were heights
// known only to 32 levels, every computation within 32 levels of the limit would be of no use
// anywhere, not even where it was made, and each would be made again for every path: the count
// of paths grows exponentially with the depth of that band. With exact heights, an answer that
// met no limit serves every walk level it fits, and only computations that a limit really
// refused are made once per level of the measure that refused them. Judging the measures apart
// matters just as much: past 128 values every path meets the recursion limit at the same
// recursion level but at walk levels of its own, and an answer exact in recursion levels only
// still serves every walk level it fits. So each (value, definition, mode) is computed at most
// once per walk level at which the nesting limit refuses it, once per recursion level at which
// the recursion limit does, and twice where neither does (a second time when a height known
// only to a boundary was taken for too high): a number bounded by the limits, not by the count
// of paths.
//
// Reports near the limits. Where a limit refuses parts of a computation, its answer and its
// report hold only at one walk level (or one recursion level), and a value reached along paths
// that spend different numbers of checks per value is met at many such levels: a union of list
// members that wrap the recursion in one node more or less, over a list nested some hundred
// levels, meets each value at hundreds of (walk level, recursion level) pairs. In boolean mode a
// refusal found higher up serves every deeper place (the Refusal class below), so `is_valid`
// decides each value a few times. A report cannot be carried so: which member a union reports
// depends on how deep each member gets before the limit (a value met again at the very level of
// an answer finds it, see "Values met again"). But most of those computations belong
// to members that lose: a union skips the members whose depth bound cannot beat the best it
// found (bounds.h), so mostly the members that may be reported are computed, at the places
// where they are met. A skip on what the member's check can reach in the value holds anywhere
// the value is what it was measured as (bounds.h);
// one on the levels left is made only where the best member met the nesting limit, so the
// computation is kept for that walk level alone anyway. Intersections report every member's
// violations, so the members of one below a back edge are all computed at every place they are
// met: a report there costs the places, a few hundred per value, where the answer costs a few.
//
// A known refusal. A collecting computation that finds a boolean "no" remembered for its own
// (value, definition) knows no member of a union there admits the value, and skips their boolean
// probes. What it then decides rests on that "no": the probes it skipped would have met what
// the "no" met, so it counts as replayed within the computation (its heights and limits), and
// the computation is kept only where the "no" holds.
//
// Readings of the limits. A complement that reports asks whether its inner node admitted the
// value only because a limit refused something (walk.h, `Reading`), by checking the inner node
// again with such refusals read as admissions. Answers under a reading are kept apart from the
// plain ones (the mode in the key says which), and never as a Refusal: under a reading a limit
// may turn a refusal into an admission.
//
// On a path. An answer whose computation met a loop at a pair open before it began rests on that
// pair, and the rule above keeps none of them: a value whose cycle the walk enters along many
// paths (a ring of lists under a union or an intersection that retries it) was decided afresh
// along each, exponentially often. Such an answer is kept under a number naming the pairs open
// when it began, in order (`RecursionGuard::path_number`), and holds where exactly those pairs
// stand open again: the computation then meets the same loop tests, the same levels and the same
// values, and differs at most in the walk level, which its class and heights judge as for any
// answer. Inside a ring the pairs open at a list are the same whichever members led there, so
// each list is decided once per mode. A replay counts the computation's loop as met again (at the
// same position on the path), so the computation around it is kept on its own path too.
//
// Numbering afresh. A walk numbers at most 2^18 paths and keeps at most 2^18 answers on them, so
// a value whose cycles are entered along ever new paths (hundreds of thousands of small rings in
// one list, each entered along a path of its own) keeps bounded memory. Past either bound the
// walk does not stop keeping answers on paths, which would leave every later cycle to be decided
// afresh along each way into it, exponentially often: it drops every answer kept on a path and
// numbers the paths afresh, the numbers cached by the open pairs included. A number may then
// name another path than it named before, but nothing kept under the old numbering is left to be
// found by it, and dropping answers is always exact (it only costs recomputing them). What the
// walk needs of the paths it stands on now is kept again as it goes, so a ring met after many
// others is decided as it is alone. The values named stay alive to the end of the outermost
// retrying check, each once, so their memory is bounded by the value, not by the renumberings.
// A walk that needs more than the bound at once (lists in levels of two, each holding both lists
// of the next, which open 2^k paths at level k) decides again what it dropped: its time grows
// with the paths, as it must where an answer holds on one path only, and its memory stays put.
//
// So an entry is of one of these classes:
// - clear or exact in each measure, as above (`Class::Fits` is clear in both; one exact in a
//   measure and kept for the rest of the walk holds its levels in the entry, its key naming its
//   place among the first levels kept instead);
// - Refusal: a "no" of boolean mode from a monotone definition (schema_facts.h) that met a
//   limit; limits only add refusals, so it also holds at every place at least as deep in both
//   measures. The entry keeps the shallowest such place.
//
// What is stored: the answer in boolean mode; in the collecting modes also the findings, which
// are relative to the value (report.h), so a report found again is appended by reference, at no
// cost that grows with it. Entries are made only while some enclosing check may try the same
// values again (`WalkShared::retries`), and taken up only while one stands open
// (`WalkShared::retrying`), so a walk that never retries stores nothing. An entry stored again
// under its key (a computation made again where its answer did not hold) replaces the old one and
// its findings, in their place: a value decided again and again costs the memory of one answer,
// not of every time it was decided.
//
// Values met again. How long an entry is kept depends on whether the walk can meet its value
// again. Under the outermost retrying check the answers about a sequence's item are dropped once
// the item is done, and every answer when that check ends (sequence.cpp, walk.cpp): a value that
// its one holder alone holds is met again only where its holder is, and the holder is then
// decided afresh anyway. A value that something else holds too (another place in the value, a
// variable, a cache) can be met again along another way: by the next item, or the next call of
// a retrying check (the lists of a DAG, the items of `[S] * n` under `list[union(...)]`). So an
// answer whose computation ran below such a value is lasting: kept for the rest of the walk with
// the value it names, however often the retrying checks end, in a table of its own
// (`lasting_`): an answer that met no limit (`Class::Fits`), which holds wherever the value is
// met again, the shallowest refusal, which holds at every place as deep, and an answer exact in
// a measure at the first two levels of it where the value is decided (`LASTING_LEVELS`). The
// shallowest refusal serves boolean walks only, and says nothing of an admission that met a
// limit (a member refused by the limit, another admitting): a report cannot be carried to
// another level (which member a union reports depends on how deep each gets before the limit),
// and neither can an admission (the member refused by the limit may admit where it has more
// room). So without the exact answers a value that met a limit was walked again whole by each
// item that met it, at the very level it was decided at before (`[S] * n` under
// `union(list[J], list[Optional[J]])`, S holding n chains deeper than the recursion limit:
// n * |S|). Kept at every level, as the walk keeps them while a retrying check is open, the
// exact answers grew with the paths below the value (a ring of lists walked round to the
// recursion limit from each of its nodes kept one per node and level), not with its parts. Kept
// at the first two levels only, a value met again and again at one level (or two: a union's
// members that wrap it in one node more or less) is decided once there, one met at ever new
// levels is decided at each, as it was without them, and what is kept for the walk is bounded
// by the values and definitions, a few entries each. Past the first two, a value met again and
// again at a third level and more (`[S] * n` at several depths of one value, a staircase of
// them) is decided once at each where that takes many steps (`EXTRA_WORK`), and twice where it
// takes few, within a bounded room, so their memory stays a small part of the walk's work. The first levels, not the latest: what an exact answer
// found is made of what the answers one level down found in the same computation, which were
// then decided at their own first levels too where they were met first there (in the ring, each
// node's answer at the level where it was first met holds the next node's answer at its first
// level), so the findings kept share their parts; keeping the latest would leave each
// answer the only holder of a chain of findings below it. The findings of lasting answers are
// thus made of the findings kept for the values below (report.h: a report found again is
// appended by reference, and a compacted one is not compacted again). Which values
// those are, the walk tells as it reads them (checks.h, `check_child`):
// when a list, tuple, dict, set or object hands it a child that is no scalar, it compares the
// child's reference count with the references it knows of, the holder's one and its own at that
// point (an item it holds while it checks it), plus those its memories hold to values met before
// (the values kept alive for answers, for the numbering of paths, for heights, by the memory of
// calls, and containers whose text was written). More references mean something else holds the
// child, and every answer stored below it, until the walk leaves it, is lasting
// (`WalkShared::below_shared`). The root is not weighed (its holder is the caller), nor a value
// handed over by code of the user's (an attribute read through a getter). The comparison can err
// only towards keeping, where a reference the walk does not count holds a value (a violation's
// leaf holds the value it found bad until its text is written, a user's variable holds an item
// nothing else holds): that costs memory bounded by the value, never an answer, since a lasting
// answer is taken up under exactly the conditions above. Lasting answers hold on no path (path
// numbers are given afresh when the memories are dropped), and go when code of the user's runs
// where no retrying check of the schema stands open (a union's, an intersection's, a record's
// clauses': those a boolean walk opens too, not a report's second look at what its first pass
// checked): that code is called at each place and may change what they are about, so the walk
// decides those values afresh before it next takes up an answer, in `validate` as in `is_valid`
// (walk.h, `forget_before_user_code`; answers below such values kept apart from the lasting ones
// go with them).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bindings/check/report.h"
#include "bindings/py/ref.h"
#include "core/util/pointer_map.h"
#include "core/util/probe_table.h"

namespace kestrune {

// What a computation the memo may keep needs to know of the walk when it is decided, taken when
// it begins.
struct Snapshot {
    uint64_t mutations;
    uint32_t depth_hits;
    uint32_t level_hits;
    uint64_t depth;
    uint64_t depth_peak;
    uint32_t levels;
    uint32_t guard_peak;
    size_t found;
    int64_t length;
    uint64_t started;
    uint64_t loop_floor;
    uint64_t outsider_depth;
    // Whether the list the computation reports into held a real violation already (walk.h,
    // ghosts): a computation the memo may keep reports into a list of its own, whose first
    // violation is real, so that its report serves wherever it is replayed.
    bool had_real;
};

class WalkMemo {
public:
    // Exact in a measure: the answer met that measure's limit and holds only at the level of
    // that measure it was computed at.
    enum class Class : uint32_t { Fits = 0, ExactDepth = 1, ExactLevels = 2, ExactBoth = 3,
                                  Refusal = 4 };
    static constexpr uint32_t CLASS_COUNT = 5;
    // What an answer was computed as: collect (0), fail-fast (1), boolean (2), or boolean under
    // one of the seven readings of the limits a complement's report asks for (3 to 9, walk.h).
    static constexpr uint32_t BOOLEAN = 2;

    // `mode` is the walk's CheckMode (walk.h).
    static uint32_t mode_of(uint8_t mode, uint8_t reading) {
        return mode == BOOLEAN ? BOOLEAN + reading : mode;
    }
    static Class exact_in(bool depth, bool levels) {
        return static_cast<Class>((depth ? 1u : 0u) | (levels ? 2u : 0u));
    }
    static bool depth_exact(Class c) {
        return c != Class::Refusal && (static_cast<uint32_t>(c) & 1);
    }
    static bool levels_exact(Class c) {
        return c != Class::Refusal && (static_cast<uint32_t>(c) & 2);
    }

    // The part of an entry's key beside value and definition: the mode the answer was computed
    // as, the class, and the walk level and recursion level where the class is exact in them
    // (both below 1024).
    static uint32_t kind(uint32_t mode, Class c, uint64_t depth = 0, uint32_t levels = 0) {
        uint32_t k = mode | (static_cast<uint32_t>(c) << 4);
        if (depth_exact(c)) k |= static_cast<uint32_t>(depth) << 7;
        if (levels_exact(c)) k |= levels << 17;
        return k;
    }
    static Class class_of(uint32_t kind) { return static_cast<Class>(kind >> 4 & 7); }

    // The levels at which an answer exact in a measure is kept for the rest of the walk, per
    // value, definition, mode and class: the first ones met ("Values met again").
    static constexpr uint32_t LASTING_LEVELS = 2;
    // The key of such an answer at its `place` among them: the levels are in the entry.
    static uint32_t lasting_kind(uint32_t kind, uint32_t place) {
        return (kind & 127) | place << 7;
    }
    // Past those, an answer at a further level is kept under its own key, marked apart from the
    // places', where its computation took at least `EXTRA_WORK` recursion steps: what it keeps
    // is then a small part of what it spares the next item that meets the value there, and an
    // answer not kept costs that item fewer steps than that. A value met again at many levels
    // (the items of `[S] * n` at several depths) is decided once at each; the values below it
    // and each node of a ring walked round from another, met once at each level by a
    // computation of a few steps each, keep no chain of findings per level.
    // A value that takes fewer steps is kept there once the walk decides it there a second time
    // (a mark left the first time, in a set of bounded size): met again and again at one level,
    // it is decided twice there, while the nodes of a ring, each met once per level, leave marks
    // only. Those answers take a bounded room of their own.
    static constexpr uint32_t EXTRA_LEVEL = uint32_t{1} << 27;
    static constexpr uint64_t EXTRA_WORK = 512;
    static constexpr size_t EXTRA_MARKS = size_t{1} << 16;
    static constexpr uint32_t EXTRA_SMALL_ROOM = uint32_t{1} << 16;

    // No loop position: the computation met no loop at a pair open before it began.
    static constexpr uint16_t NO_LOOP = UINT16_MAX;

    struct Entry {
        uintptr_t identity = 0;
        // The value's length when the answer was made, for a list, dict or set (else -1): user
        // code may change a container, and an answer holds only while its length stays.
        int64_t length = -1;
        // When the computation began: the guard's count of pushes at its own pair (loops, below).
        uint64_t started = 0;
        uint32_t definition = 0;
        uint32_t kind = 0;
        uint32_t report = 0;  // 1 + index into the reports (which may hold none); 0: none
        // The open path it holds on (RecursionGuard::path_number), or 0: any ("On a path").
        uint32_t path = 0;
        uint16_t depth = 0;   // the walk level it was decided at
        uint16_t levels = 0;  // Refusal: the recursion level it was decided at
        // How much higher the computation went: walk levels (never less than it went; exact near
        // the nesting limit) and recursion levels.
        uint16_t depth_height = 0;
        uint16_t guard_height = 0;
        // On a path: the position on it of the earliest open pair a loop of the computation came
        // back to, which a replay meets again (NO_LOOP: none).
        uint16_t loop_position = NO_LOOP;
        bool answer = false;
        // A loop in the computation came back to a pair pushed within it.
        bool looped = false;
        // Kept for the rest of the walk (see "Values met again"), not only while the outermost
        // retrying check is open.
        bool lasting = false;
    };

    const Entry* find(uintptr_t identity, uint32_t definition, uint32_t kind,
                      uint32_t path = 0) const {
        return (path ? on_paths_ : anywhere_).find(identity, definition, kind, path);
    }
    // The entry of that key kept for the rest of the walk, or null. An answer exact in a measure
    // is kept for the walk under one of a few places of its own (`LASTING_LEVELS`), with the
    // levels it holds at in the entry.
    const Entry* find_lasting(uintptr_t identity, uint32_t definition, uint32_t kind) const {
        if (!lasting_.count()) return nullptr;
        const Class c = class_of(kind);
        if (c == Class::Fits || c == Class::Refusal)
            return lasting_.find(identity, definition, kind, 0);
        for (uint32_t place = 0; place < LASTING_LEVELS; ++place) {
            const Entry* e = lasting_.find(identity, definition, lasting_kind(kind, place), 0);
            if (!e) return nullptr;  // the places fill in order and are emptied together
            if (WalkMemo::kind(kind & 15, c, e->depth, e->levels) == kind) return e;
        }
        return extra_lasting_ ? lasting_.find(identity, definition, kind | EXTRA_LEVEL, 0)
                              : nullptr;
    }
    // Whether some entry of this mode and class was ever stored: a probe of a class the walk
    // never made is skipped.
    bool holds(uint32_t mode, Class c) const {
        return (present_ | lasting_present_) >> (mode * CLASS_COUNT + static_cast<uint32_t>(c)) &
               1;
    }
    // The entries that hold on a path only, and how many are kept before the paths are numbered
    // afresh (back_edges.cpp, `open_path_number`).
    uint32_t path_entries() const { return on_paths_.count(); }
    static constexpr uint32_t MAX_PATH_ENTRIES = uint32_t{1} << 18;
    // Stores `entry` (replacing an entry of the same key, and its findings) with the findings
    // `report` (none: null); an entry that holds on a path is never lasting. False where a
    // lasting answer exact in a measure finds the places of its value and definition taken by
    // answers at other levels and, past them, took fewer recursion steps than `EXTRA_WORK`
    // (`work`), and is not kept.
    bool store(Entry entry, Report report, uint64_t work = 0) {
        const Class c = class_of(entry.kind);
        const uint64_t bit = uint64_t{1}
                             << ((entry.kind & 15) * CLASS_COUNT + static_cast<uint32_t>(c));
        if (entry.lasting && entry.path == 0) {
            if (c != Class::Fits && c != Class::Refusal) {
                uint32_t place = 0;
                for (; place < LASTING_LEVELS; ++place) {
                    const Entry* e = lasting_.find(entry.identity, entry.definition,
                                                   lasting_kind(entry.kind, place), 0);
                    if (!e || kind(entry.kind & 15, c, e->depth, e->levels) == entry.kind) break;
                }
                if (place < LASTING_LEVELS) {
                    entry.kind = lasting_kind(entry.kind, place);
                } else {
                    if (work < EXTRA_WORK &&
                        !lasting_.find(entry.identity, entry.definition, entry.kind | EXTRA_LEVEL,
                                       0)) {
                        if (extra_small_ >= EXTRA_SMALL_ROOM ||
                            !met_before(entry.identity, entry.definition, entry.kind))
                            return false;
                        ++extra_small_;
                    }
                    extra_lasting_ = true;
                    entry.kind |= EXTRA_LEVEL;
                }
            }
            lasting_present_ |= bit;
            lasting_.store(entry, std::move(report));
            return true;
        }
        entry.lasting = false;
        present_ |= bit;
        (entry.path ? on_paths_ : anywhere_).store(entry, std::move(report));
        return true;
    }
    // The findings of an entry; null where a computation made again found none.
    const Report& report_of(const Entry& e) const {
        return (e.lasting ? lasting_ : e.path ? on_paths_ : anywhere_).report_of(e);
    }
    // Lets the values it keeps alive for the answers that go at `clear` go, each reference
    // through `drop(ref)`, before `clear` (the lasting answers keep theirs).
    template <class Drop>
    void drop_values(Drop&& drop) {
        let_go(kept_, kept_values_, drop);
    }
    // Forgets every answer but the lasting ones.
    void clear() {
        if (!anywhere_.clear()) anywhere_ = Table();
        if (!on_paths_.clear()) on_paths_ = Table();
        present_ = 0;
        kept_.clear();
        kept_values_.clear();
    }
    // Forgets every answer that holds on a path only, before the paths are numbered afresh
    // (RecursionGuard::renumber_paths): their numbers would name other paths. Their findings go
    // at once, and run none of the user's code: a value whose last reference one of them held
    // is kept with the values the memo keeps alive.
    void forget_paths();
    // Drops the findings of every answer, before the answers themselves (walk.cpp,
    // `drop_value_memories`); a replay until then finds none.
    void drop_reports() {
        anywhere_.drop_reports();
        on_paths_.drop_reports();
    }
    // Whether an answer that is not lasting holds findings (a report's retry keeps them; a
    // boolean walk's answers never do).
    bool holds_reports() const { return anywhere_.holds_reports() || on_paths_.holds_reports(); }
    // Drops the findings of the lasting answers, before the answers themselves
    // (`drop_lasting_memories`).
    void drop_lasting_reports() { lasting_.drop_reports(); }
    // Lets the values the lasting answers keep alive go, each reference through `drop(ref)`,
    // before `clear_lasting`.
    template <class Drop>
    void drop_lasting_values(Drop&& drop) {
        let_go(lasting_kept_, lasting_values_, drop);
    }
    // Forgets the lasting answers.
    void clear_lasting() {
        if (!lasting_.clear()) lasting_ = Table();
        lasting_present_ = 0;
        extra_lasting_ = false;
        extra_small_ = 0;
        marks_.clear();
        lasting_kept_.clear();
        lasting_values_.clear();
    }
    // Whether nothing but lasting answers is kept.
    bool empty() const { return anywhere_.count() == 0 && on_paths_.count() == 0 && kept_.empty(); }

    // Keeps a value alive while answers about it are kept (`lasting`: for the rest of the walk),
    // once however many answers name it, so that its address names it alone (user code could
    // otherwise free it and another take its place).
    void keep_once(PyObject* value, bool lasting) {
        const auto key = reinterpret_cast<uintptr_t>(value);
        if (lasting) {
            if (lasting_values_.insert(key, true).second)
                lasting_kept_.push_back(py::Ref::borrow(value));
        } else if (kept_values_.insert(key, true).second) {
            kept_.push_back(py::Ref::borrow(value));
        }
    }
    // The references the memory holds to `value` (the walk weighs what else holds a value).
    Py_ssize_t references_to(PyObject* value) const {
        const auto key = reinterpret_cast<uintptr_t>(value);
        return (kept_values_.contains(key) ? 1 : 0) + (lasting_values_.contains(key) ? 1 : 0);
    }

private:
    template <class Drop>
    static void let_go(std::vector<py::Ref>& kept, PointerMap<bool>& by_address, Drop& drop) {
        for (py::Ref& value : kept) drop(value);
        kept.clear();
        by_address.clear();
    }

    // Entries by key, with their findings.
    class Table {
    public:
        const Entry* find(uintptr_t identity, uint32_t definition, uint32_t kind,
                          uint32_t path) const;
        void store(Entry entry, Report report);
        const Report& report_of(const Entry& e) const { return reports_[e.report - 1]; }
        uint32_t count() const { return count_; }
        bool holds_reports() const { return !reports_.empty(); }
        void drop_reports() {
            for (Report& r : reports_) r = Report();
        }
        // Forgets every entry; false when the table is too large to be worth keeping for reuse.
        bool clear() {
            if (count_ > FIRST) return false;
            count_ = 0;
            slots_.clear();
            reports_.clear();
            return true;
        }

    private:
        // The entries lie in a vector of their own and the table holds their positions: a deep
        // walk keeps hundreds of thousands of them, and a table of entries at half load would
        // hold as much again in free slots.
        struct Slot {
            uint32_t hash32 = 0;
            uint32_t index = 0;  // 1 + position among the entries; 0: free
            bool used() const { return index != 0; }
            uint64_t hash() const { return hash32; }
        };

        // In blocks, so that growing never copies them nor holds twice their room; the first is
        // small, since most walks that keep answers keep few.
        static constexpr uint32_t FIRST = 64;
        static constexpr uint32_t BLOCK = 1024;
        static std::pair<uint32_t, uint32_t> block_of(uint32_t index) {
            if (index < FIRST) return {0, index};
            return {1 + (index - FIRST) / BLOCK, (index - FIRST) % BLOCK};
        }
        const Entry& at(uint32_t index) const {
            const auto [b, i] = block_of(index);
            return blocks_[b][i];
        }
        Entry& at(uint32_t index) {
            const auto [b, i] = block_of(index);
            return blocks_[b][i];
        }
        std::vector<std::unique_ptr<Entry[]>> blocks_;
        uint32_t count_ = 0;
        ProbeTable<Slot, 60> slots_;
        // An entry replaced keeps its place here: a computation made again where its answer did
        // not hold (a loop refused since, a height that does not fit) is stored under the same
        // key again and again, and what each found must not pile up.
        std::vector<Report> reports_;
    };

    static uint64_t hash_of(uintptr_t identity, uint32_t definition, uint32_t kind, uint32_t path);

    // Answers that hold anywhere they fit, and those that hold on one open path only: these are
    // dropped together when the paths are numbered afresh.
    Table anywhere_;
    Table on_paths_;
    uint64_t present_ = 0;
    std::vector<py::Ref> kept_;
    PointerMap<bool> kept_values_;
    // Answers about values that may be met again along another way, kept for the rest of the walk
    // with the values they name.
    Table lasting_;
    uint64_t lasting_present_ = 0;
    // Whether an answer was kept past the places (`EXTRA_LEVEL`); how many of few steps were,
    // and the marks of those decided once.
    bool extra_lasting_ = false;
    uint32_t extra_small_ = 0;
    PointerMap<bool> marks_;
    // Whether an answer of that key was decided before; marks it if not, while there is room.
    bool met_before(uintptr_t identity, uint32_t definition, uint32_t kind) {
        MulRotHash h;
        h.add(identity);
        h.add(uint64_t{definition} << 32 | kind);
        const uintptr_t mark = static_cast<uintptr_t>(h.finish()) | 1;
        if (marks_.contains(mark)) return true;
        if (marks_.size() < EXTRA_MARKS) marks_.insert(mark, true);
        return false;
    }
    std::vector<py::Ref> lasting_kept_;
    PointerMap<bool> lasting_values_;
};

}  // namespace kestrune
