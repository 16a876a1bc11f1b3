// The membership walk: the value adaptors, the state of one walk and the node dispatch.
//
// One walk answers whether a value belongs to a schema node and, unless it runs in boolean
// mode, records why not. The same code walks two kinds of value: Python objects (borrowed,
// never copied or converted) and nodes of a parsed JSON tree (`is_valid_json`). Rather than a
// tagged value tested at every step, every check is a template over a small value adaptor
// (`PyValue` here, `JsonValue` in bindings/json/walk_value.h) and is instantiated once per
// adaptor, so each instantiation reads its values directly and the logic exists once.
//
// State. The entry point owns a `WalkShared` in its frame (pool, definitions, tables, recursion
// guard, pending fatal exception, nesting counter, stop flag) and hands the checks a
// `WalkContext`: references to the findings of the current check and that shared state, plus
// the `CheckMode`. Findings are relative to the value under check (report.h): a check that
// descends into a child puts what the child found under the child's path segment, so the walk
// keeps no path of its own. A derived context (a union branch, a complement, a clause probe) is
// three words on the caller's stack: it changes the findings and the mode, and keeps the shared
// part, so the nesting limit, the recursion guard and the stop flag are common to the whole
// walk.
//
// Stack. 512 nested `check_node` calls must fit in a small thread stack together with the
// frames of the checks in between, so the hot frames hold only scalars and references: every
// violation is built in an out-of-line cold function, never in the frame of a check. Every 32
// levels the walk also passes the interpreter's own recursion check, so a walk that runs inside
// deeply nested Python code (a predicate validating with another walk, and so on) ends with
// `RecursionError` instead of exhausting the C stack. And since a thread's stack may be far
// smaller than 512 levels need, each level compares its frame address with the floor read
// when the walk began (`WalkShared::stack_floor`); below it the walk stops with
// `RecursionError`, never a crash.
//
// Exceptions. A Python exception raised by Python code a check runs stops the walk when it is
// fatal (not an `Exception`, or a `MemoryError` or `RecursionError`) or a signal handler raised
// it, whatever its type (a handler runs inside whatever Python code is running, a predicate say:
// bindings/py/fatal.h tells its exception by the handlers installed): the first one is stored in
// `pending`, `stop` is set, every later `check_node` answers false at once, and the entry point
// re-raises it (`stops_walk`). Any other exception fails only the one test that raised it.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/check/bounds.h"
#include "bindings/check/calls.h"
#include "bindings/check/memo.h"
#include "bindings/check/report.h"
#include "bindings/check/value_shape.h"
#include "bindings/check/violation.h"
#include "bindings/ir/pool.h"
#include "bindings/py/fatal.h"
#include "bindings/py/ref.h"
#include "bindings/py/type_tag.h"
#include "bindings/render/render.h"
#include "core/ir/node.h"
#include "core/util/hash.h"
#include "core/util/interrupt.h"
#include "core/util/pointer_map.h"
#include "core/util/probe_table.h"
#include "core/util/stack.h"

namespace kestrune {

struct Lookups;
struct Precompute;
class JsonConversions;

inline constexpr uint64_t MAX_WALK_DEPTH = 512;
// From this walk level on every level is counted in `WalkShared::depth_peak`, so the heights the
// memo keeps (memo.h) are exact where a replay could meet the nesting limit. Above it the peak
// moves only at the 32-level boundaries.
inline constexpr uint64_t EXACT_PEAK_DEPTH = MAX_WALK_DEPTH - 32;

// The deepest level the walk can reach from `level` before it next moves its peak: the level
// itself from EXACT_PEAK_DEPTH on, else the next 32-level boundary. The peak holds this bound,
// not the level, so that a height taken from it and replayed elsewhere is not rounded up again
// (which added a boundary per replay until no height fitted).
inline constexpr uint64_t peak_reach(uint64_t level) {
    return level >= EXACT_PEAK_DEPTH ? level
                                     : std::min((level + 31) & ~uint64_t{31}, EXACT_PEAK_DEPTH);
}
// Levels of recursion (values on the path with back edges open at them) a walk may have open.
inline constexpr uint64_t MAX_RECURSION_DEPTH = 128;
// The members of a union that a collecting check collects, each on its own (unions.cpp); those
// past them are only asked yes or no.
inline constexpr size_t MAX_COLLECTING_BRANCHES = 64;

enum class CheckMode : uint8_t { Collect = 0, FailFast = 1, Boolean = 2 };

// The answer of a shortcut that may decline: a table probe or an inline test that decides
// membership without the full check, or leaves it to the full check.
enum class Shortcut : uint8_t { Refused, Admitted, Undecided };

// ---------------------------------------------------------------------------------------------
// Value adaptors
//
// Every adaptor V is a small value passed by copy and provides:
//   static constexpr bool is_python;   true only for PyValue
//   bool is_none() const, is_bool() const, is_int() const, is_float() const, is_str() const,
//        is_bytes() const              the scalar tests (JSON: null; bool; bool, int or big int;
//                                      float only; string; never)
//   ShapeSet shape() const             the value's builtin shape (value_shape.h)
//   uintptr_t identity() const         distinct for distinct live values, stable during a walk
//   PyObject* new_python() const       a new reference to the value as a Python object, or
//                                      nullptr with a Python error set (JSON: json_to_python)
// The JSON adaptor further provides `new_python_shown()`, the conversion for a report's text,
// and, for the sequence check:
//   bool is_array() const; size_t array_size() const; JsonValue array_item(size_t) const;
// and what the record check needs of objects (members in document order, key texts).
// bindings/json/walk_value.h must include only core/json/tree.h and the py/ layer, never this
// header; when it exists, every check is instantiated for `JsonValue` as well.

struct PyValue {
    static constexpr bool is_python = true;
    PyObject* obj;

    PyObject* object() const { return obj; }
    bool is_none() const { return obj == Py_None; }
    bool is_bool() const { return Py_IS_TYPE(obj, &PyBool_Type); }
    bool is_int() const { return PyLong_Check(obj); }
    bool is_float() const { return PyFloat_Check(obj); }
    bool is_str() const { return PyUnicode_Check(obj); }
    bool is_bytes() const { return PyBytes_Check(obj); }
    ShapeSet shape() const;
    uintptr_t identity() const { return reinterpret_cast<uintptr_t>(obj); }
    PyObject* new_python() const {
        Py_INCREF(obj);
        return obj;
    }
};

// ---------------------------------------------------------------------------------------------
// Walk state

// The first fatal exception of a walk, as the interpreter's (type, value, traceback) triple.
class PendingError {
public:
    PendingError() = default;
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    ~PendingError() {
        if (holds()) clear();
    }

    bool holds() const { return type_ != nullptr; }
    // Takes the current Python error when empty; drops it otherwise.
    void take_current();
    // Hands the stored exception back to the interpreter as its current error.
    void restore();
    void clear();

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// The back edges being unfolded on the current path: (value identity, definition index), and
// how many levels of recursion they make: a definition unfolded at the same value as the one
// before it opens no level of its own. Borrowed only for a scan, push or pop, never across a
// nested check.
struct RecursionGuard {
    struct Pair {
        uintptr_t identity;
        uint64_t definition;
        uint64_t time;  // the count of pushes when it came
        uint32_t path;  // the number of the pairs up to this one (`path_number`); 0: none yet
        bool opens_level;
        bool cyclic;  // its value is known to lie on a cycle (set by `push`, `mark`)
        bool python;  // `identity` is the address of a Python object
    };
    std::vector<Pair> pairs;
    uint32_t levels = 0;
    bool borrowed = false;
    uint64_t pushes = 0;
    // Open pairs whose value is known to lie on a cycle of the value (memo.h, "Loops").
    uint32_t cyclic_open = 0;

    // The position of the pair on the path, or -1. Most values asked about are on no open pair,
    // which a count of open pairs per bucket of identities tells at once. A short path is
    // scanned; past 48 pairs it is a hash probe, since a deep walk has hundreds of pairs open and
    // asks at every back edge. The index is kept only while the path is that long.
    int64_t find(uintptr_t identity, uint64_t definition) const {
        if (open_in_bucket_[bucket_of(identity)] == 0) return -1;
        if (!slots_.empty()) return find_indexed(identity, definition);
        for (size_t k = 0; k < pairs.size(); ++k)
            if (pairs[k].identity == identity && pairs[k].definition == definition)
                return static_cast<int64_t>(k);
        return -1;
    }
    void push(uintptr_t identity, uint64_t definition, bool opens_level, bool python) {
        // Room for a usual depth at once: a walk grows the path one pair at a time.
        if (pairs.capacity() == 0) [[unlikely]]
            pairs.reserve(16);
        const bool cyclic = cyclic_values_.size() != 0 && cyclic_values_.contains(identity);
        pairs.push_back({identity, definition, ++pushes, 0, opens_level, cyclic, python});
        cyclic_open += cyclic;
        levels += opens_level;
        uint8_t& open = open_in_bucket_[bucket_of(identity)];
        open += open != SATURATED;
        if (!slots_.empty() || pairs.size() > INDEXED_FROM) index_last();
    }
    void pop() {
        const Pair& last = pairs.back();
        levels -= last.opens_level;
        cyclic_open -= last.cyclic;
        uint8_t& open = open_in_bucket_[bucket_of(last.identity)];
        open -= open != SATURATED;
        if (!slots_.empty()) {
            // Back to a short path: scanned again, and nothing kept up per push and pop.
            if (pairs.size() - 1 <= INDEXED_FROM)
                slots_.clear();
            else
                unindex_last();
        }
        pairs.pop_back();
    }
    // A loop came back to the pair at `position`: the values of it and of every pair after it
    // lie on a cycle.
    void mark_cycle(size_t position);
    // A number naming the first `count` open pairs, in order: two moments of a walk get the same
    // number exactly when the same pairs stood open in the same order (1: none), unless the
    // paths were numbered afresh in between. Numbered on demand, while `room_for_path` says so;
    // the values named are kept alive, once each, so an address names one value for the walk.
    uint32_t path_number(size_t count);
    // Whether numbering the first `count` open pairs keeps within MAX_PATHS numbers.
    bool room_for_path(size_t count) const { return path_numbers_.size() + count < MAX_PATHS; }
    // Numbers the paths afresh: the numbers given so far, also those the open pairs cached, are
    // forgotten, and new ones may repeat them; whatever was kept under one must be dropped
    // first. The values named stay alive, so the memory of a walk that renumbers again and
    // again stays bounded by its values.
    void renumber_paths();
    bool numbers_paths() const { return path_numbers_.size() != 0; }
    // Forgets every number given so far and lets the values named go, each reference through
    // `drop(ref)` (nothing that holds a number is kept any more): the next path asked about is
    // numbered afresh.
    template <class Drop>
    void forget_paths(Drop&& drop) {
        if (!numbers_paths()) return;
        renumber_paths();
        for (py::Ref& value : named_) drop(value);
        named_.clear();
        named_values_.clear();
    }
    // The references held to `value` by the numbering of paths.
    Py_ssize_t references_to(PyObject* value) const {
        return named_values_.contains(reinterpret_cast<uintptr_t>(value)) ? 1 : 0;
    }
    static constexpr size_t MAX_PATHS = size_t{1} << 18;

private:
    // Pairs kept before the path is indexed by hash.
    static constexpr size_t INDEXED_FROM = 48;
    // Open pairs by their identity's hash. The low bits of addresses alone would share buckets:
    // the values of a path were often made one after the other, a fixed size apart (dicts 64
    // bytes), which uses every fourth of them. A count that reaches SATURATED stays there for the
    // walk (its bucket is then always searched), so a byte holds it.
    static size_t bucket_of(uintptr_t identity) {
        return static_cast<size_t>((identity * 0x9E3779B97F4A7C15ull) >> 57);
    }
    static constexpr uint8_t SATURATED = 255;
    std::array<uint8_t, 128> open_in_bucket_{};
    // The values known to lie on a cycle; those of Python objects are held (`cyclic_held_`), so
    // an address names one value for the walk.
    PointerMap<bool> cyclic_values_;
    std::vector<py::Ref> cyclic_held_;
    int64_t find_indexed(uintptr_t identity, uint64_t definition) const;
    void index_last();
    void unindex_last();
    size_t slot_of(uintptr_t identity, uint64_t definition) const;
    void rebuild(size_t slots);
    std::vector<uint32_t> slots_;  // 1 + the pair's position in `pairs`; 0: empty
    // The numbers of open paths met so far: (the number of the path before, pair) -> number.
    struct PathSlot {
        uint32_t before = 0;  // 0: free
        uint32_t number = 0;
        uintptr_t identity = 0;
        uint64_t definition = 0;
        bool used() const { return before != 0; }
        uint64_t hash() const;
    };
    ProbeTable<PathSlot> path_numbers_;
    std::vector<py::Ref> named_;
    PointerMap<bool> named_values_;
};

// A reading of the limits, for the one question a complement's report asks: did its inner node
// admit the value only because a limit refused something below an odd number of complements
// inside it? The complement checks the inner node once more under a reading in which such
// refusals count as admissions instead; if the inner node then refuses, its admission rested on
// a limit, which is what the report names. The reading names the limits it turns and whether the
// check stands below an odd number of complements counted from the inner node; a complement
// flips that parity for its own inner node. Under a reading the answer of a check is a function
// of the check, the value and where the walk stands, like any other answer (memo.h keys it).
struct Reading {
    static constexpr uint8_t NESTING = 1;    // the nesting limit's refusals admit
    static constexpr uint8_t RECURSION = 2;  // the recursion limit's refusals admit
    static constexpr uint8_t ODD = 4;        // below an odd number of complements
};

// Whether a refusal by the limit `which` (Reading::NESTING or Reading::RECURSION) admits under
// the reading `current`.
inline bool limit_admits(uint8_t current, uint8_t which) {
    return (current & which) && (current & Reading::ODD);
}

// Everything a walk and all its derived contexts share; lives in the entry point's frame.
struct WalkShared {
    WalkShared(const ConstantPool& p, std::span<const ir::SchemaNode> defs, const Precompute* t,
               const Lookups* l)
        : pool(p), definitions(defs), tables(t), lookups(l) {}
    WalkShared(const WalkShared&) = delete;
    WalkShared& operator=(const WalkShared&) = delete;

    const ConstantPool& pool;
    std::span<const ir::SchemaNode> definitions;
    const Precompute* tables;  // nullptr: walk without tables (patterns compile on the spot)
    const Lookups* lookups;    // the tables' part that rests on no class (null without tables)
    RecursionGuard guard;
    PendingError pending;
    uint64_t depth = 0;
    uint8_t stop = 0;
    // The deepest frame address a check may have: a thread's stack can end long before
    // MAX_WALK_DEPTH levels (core/util/stack.h).
    StackFloor stack_floor{};

    // Calls made so far that may have run user code (the container texts below are written
    // again after one): counted once the texts of the leaves made before it are written.
    uint64_t user_calls = 0;
    // What the memo (memo.h) needs to know whether a remembered answer still holds: refusals by
    // a limit and by a loop so far, changes seen, and the deepest walk level (`peak_reach` of
    // the levels counted) and recursion level reached.
    uint32_t depth_hits = 0;  // refusals by the nesting limit
    uint32_t level_hits = 0;  // refusals by the recursion limit
    // How the limits' refusals read in this check (`Reading`): 0, as refusals, but in the
    // boolean probes a complement's report makes.
    uint8_t reading = 0;
    uint32_t loop_hits = 0;  // refusals of a cyclic value
    uint64_t last_loop = 0;  // the guard's count of pushes at the latest of them
    // The earliest push time of a pair a loop came back to, since the innermost computation the
    // memo may keep began (UINT64_MAX: none).
    uint64_t loop_floor = UINT64_MAX;
    uint64_t mutations = 0;  // containers seen to change under their check
    // Two checks reported at one value (an intersection's members, a set's elements, a
    // refinement's constraints, a clause's key and value), or two keys of a dict report under
    // segments that may be equal: only then may a report hold equal violations (report.h).
    bool overlapping = false;
    uint64_t depth_peak = 0;
    uint32_t guard_peak = 0;
    // The walk level whose check is known to refuse its value (0: none): a collecting union
    // there need not ask its members in boolean mode first whether one admits it.
    uint64_t outsider_depth = 0;
    // Enclosing checks that may check the values below once more (a union member with members
    // after it, a record's boolean pass before its report): answers are remembered only then.
    uint32_t retries = 0;
    std::unique_ptr<WalkMemo> memo;   // made at the first answer worth remembering
    std::vector<Snapshot> snapshots;  // of the computations the memo may keep, open now
    // The value texts of builtin containers written so far, by value, with the user calls made
    // when each was written (see value_text). Each holds its container: user code could free
    // one, and a new container at the same address must not be shown with the old one's text.
    struct ContainerText {
        uint64_t user_calls = 0;
        std::string text;
        py::Ref container;
    };
    std::unique_ptr<PointerMap<ContainerText>> container_texts;
    // The expected texts of the union errors written so far, by the union's member list: a
    // union names the same alternatives every time it fails.
    std::unique_ptr<PointerMap<std::string>> union_texts;
    // The texts of the schema's constants written so far (literals, bounds), by the constant.
    std::unique_ptr<PointerMap<std::string>> constant_texts;
    // The leaves made so far whose value texts are not written yet (report.h), and the size at
    // which those nobody else holds any more are dropped from the list.
    std::vector<Report> untexted;
    size_t untexted_limit = 256;
    bool writing_texts = false;
    InterruptPoll poll;  // pending signals, every few thousand steps
    // What the walk knows of the signal handlers installed (bindings/py/fatal.h), read when an
    // exception's traceback first shows a frame that could be a handler's.
    py::SignalHandlers signal_handlers;
    // Calls into user code made where a retry can reach their values (calls.h); made at the
    // first such call.
    std::unique_ptr<CallMemo> calls;
    std::unique_ptr<DepthBounds> bounds;     // made at the first union that needs them (bounds.h)
    std::unique_ptr<SchemaHeights> heights;  // likewise
    // What the walk learnt of types, asked at most once per type, state and walk: `TypeFact`
    // bits kept with the version tag of the type they were learnt under (py/type_tag.h), which
    // a type changed since, or another type at a freed one's address, does not carry; and those
    // of the type asked about last (most checks ask about one class again and again). A type
    // without a tag is asked every time.
    // The type asked about last is known by its tag alone: no other type carries it.
    struct TypeFacts {
        unsigned int tag = 0;
        uint8_t bits = 0;
    };
    PointerMap<TypeFacts> type_facts;
    unsigned int last_type_tag = 0;  // 0: none
    uint8_t last_type_facts = 0;
    // Per (type, attribute name), under the type's tag: whether reading the attribute of an
    // instance runs only the interpreter's own code (objects.cpp). The names are the tables'.
    struct PlainRead {
        uintptr_t type = 0;  // 0: free
        uintptr_t name = 0;
        unsigned int tag = 0;
        bool plain = false;
        bool used() const { return type != 0; }
        uint64_t hash() const {
            MulRotHash h;
            h.add(type);
            h.add(name);
            return h.finish();
        }
    };
    ProbeTable<PlainRead> plain_reads;
    // Whether every attribute of an object node (by its attribute list, with the tables' names
    // of the list) reads plainly on a type, named by its tag: for the pair asked about last
    // (most objects checked in a row are of one class), and for the last few learnt, which
    // nested records take turns between (a shape, its point, the next shape) and which cost
    // less to look through than a probe of `plain_reads` per attribute.
    struct PlainAttributes {
        uintptr_t list = 0;
        const std::vector<py::Ref>* names = nullptr;
        unsigned int tag = 0;  // 0: none
        bool plain = false;
    };
    PlainAttributes last_attributes;
    std::array<PlainAttributes, 4> learnt_attributes{};
    uint8_t next_learnt = 0;  // the entry of `learnt_attributes` to replace next
    // Checks open that may check the values below them more than once (`RetryingCheck`): while
    // one is, what the walk remembers may serve a retry; when the last ends, nothing can, and
    // every memory of values is dropped (`drop_value_memories`).
    uint32_t retrying = 0;
    // Something was remembered of values since the memories were last dropped.
    bool holds_memories = false;
    // Ghosts (report.h): in a fail-fast walk, the violations a collecting check finds after the
    // first of its list (`has_real`, per list: the walk's, each union member's, set element's and
    // remembered computation's own) are kept as ghosts.
    bool ghosting = false;
    bool has_real = false;
    // The objects a JSON walk has made of its tree's nodes (null for a walk of Python objects):
    // those kept for retries are dropped with the other memories.
    JsonConversions* conversions = nullptr;
    // Values met again (`check_child`): whether the walk weighs them at all (a walk of Python
    // objects whose schema may keep answers at back edges), and whether it stands below a value
    // that something besides its holder holds. What the walk decides there it may meet again
    // along another way: the memo keeps it for the rest of the walk (memo.h, "Values met again").
    bool judges_sharing = false;
    bool below_shared = false;
    // The memo keeps lasting answers, and answers made below a value held at several places that
    // are not lasting (exact at a level past the first kept, or holding on a path only).
    bool holds_lasting = false;
    bool holds_shared_answers = false;
    // Retrying checks of the schema open (`RetryingCheck`, not `ReportRetry`), the calls into
    // user code made where none stood open, and their count when the memories were last known to
    // hold: such code is called at each place, in a boolean walk as in a collecting one, and may
    // change any value decided before it, so what was remembered before it is forgotten before a
    // memory is next asked (`forget_before_user_code`).
    uint32_t schema_retrying = 0;
    uint64_t unretried_calls = 0;
    uint64_t memories_calls = 0;
    // Of the leaves in `untexted` (`texts_before_container`): whether one holds a value of no
    // builtin type, whose `repr` is the user's; and how many of the first are known to hold
    // values whose texts only the interpreter's own code writes (known until the texts are next
    // written, which they are before any code of the user's runs).
    bool untexted_user = false;
    size_t untexted_plain = 0;
    // The last containers found written by the interpreter's own code alone, each with the user
    // calls made when it was: a container reported at several levels is looked through once for
    // as long as no code of the user's runs. Each is held, as a new container at a freed one's
    // address may hold anything.
    struct PlainContainer {
        py::Ref container;
        uint64_t user_calls = 0;
    };
    PlainContainer plain_containers[4];
    uint8_t next_plain_container = 0;
    // The same for more containers, met beyond those four (a report of many containers met
    // again and again): up to PLAIN_CONTAINERS_KEPT of them, each held until the walk ends.
    static constexpr size_t PLAIN_CONTAINERS_KEPT = size_t{1} << 16;
    std::unique_ptr<PointerMap<PlainContainer>> more_plain_containers;
    // Collecting unions open (`DecidingUnion`), and how many leaves of `untexted` were made
    // before the outermost of them (SIZE_MAX: none open). The texts of the leaves a union's
    // members make are not written before a later check begins: one written there runs a repr of
    // the user's that `is_valid` never runs, and what it changes would decide the members after
    // it otherwise than `is_valid` decides them. They are written at the end, or before code of
    // the user's runs, as ever.
    uint32_t unions_open = 0;
    size_t union_text_floor = SIZE_MAX;
    // Those measured below a value held at other places too, kept with the lasting answers.
    std::unique_ptr<SchemaHeights> lasting_heights;
    // Pending signals while large reports are joined or taken apart (report.h, `ReportPolling`):
    // a handler's exception stops the walk as at any other look. The last member: it opens once
    // the rest is made and closes before any of it goes.
    struct Polling final : ReportPolling {
        explicit Polling(WalkShared& s) : shared(s) {}
        void tell() noexcept override;
        WalkShared& shared;
    } report_polling{*this};

    // The memory of calls, to store an answer in.
    CallMemo& call_memo() {
        holds_memories = true;
        if (!calls) calls = std::make_unique<CallMemo>();
        return *calls;
    }
    // The remembered answer of a call, if any.
    bool known_call(CallKind kind, uintptr_t subject, const void* other, KnownCall& out,
                    int op = 0) const {
        return calls && calls->find(kind, subject, reinterpret_cast<uintptr_t>(other), op, out);
    }
    // Whether a call made now must be remembered: some check open around it may make it again.
    bool remembers_calls() const { return retries != 0; }
};

// Bits of `WalkShared::type_facts`, each with a bit saying it is known.
struct TypeFact {
    // A class whose metaclass tests instances with `type`'s own `__instancecheck__`.
    static constexpr uint8_t PLAIN_INSTANCE_TEST = 1;
    // A type of bound the standard library's pure number types (decimal, fractions) make.
    static constexpr uint8_t LIBRARY_NUMBER = 2;
    // A type whose instances' `__class__` is the interpreter's own: read without running code.
    static constexpr uint8_t OWN_CLASS = 4;
    // A metaclass that reads its classes' `__name__` with `type`'s own code.
    static constexpr uint8_t NAMED_BY_TYPE = 8;
};

// The facts of `type` under `bit` (TypeFact), worked out by `decide` the first time it is asked
// in a walk about the type in its present state. `decide` reads nothing but the type and runs no
// code of the user's.
bool type_fact_slow(WalkShared& shared, PyTypeObject* type, uint8_t bit,
                    bool (*decide)(PyTypeObject*));
[[gnu::always_inline]] inline bool type_fact(WalkShared& shared, PyTypeObject* type, uint8_t bit,
                                             bool (*decide)(PyTypeObject*)) {
    const uint8_t known = static_cast<uint8_t>(bit << 4);
    // A type without a tag (0) never meets a kept one: `last_type_tag` is 0 only while
    // `last_type_facts` is empty.
    if (shared.last_type_tag == py::version_tag(type) && (shared.last_type_facts & known))
        [[likely]]
        return shared.last_type_facts & bit;
    // Out of line: the common case above keeps the caller's frame small.
    return type_fact_slow(shared, type, bit, decide);
}

// Drops what the walk remembers of values (answers, calls, heights), once no check that may
// retry is open: none can ask again. It runs in a destructor: an allocation that fails there
// stops the walk with MemoryError instead of escaping.
void drop_value_memories(WalkShared& shared) noexcept;
// Drops what the walk remembers of answers and heights, keeping its memory of calls (a retry may
// still ask them).
void drop_answers(WalkShared& shared);
// The outermost retrying check ended: what may serve a retry is dropped, the lasting answers
// stay.
void end_of_retries(WalkShared& shared) noexcept;
// Code of the user's ran where no retrying check of the schema stood open since the memories were
// last known to hold (`WalkShared::unretried_calls`): it may have changed any value decided
// before, and a value held at several places may be met again at another place, so what was
// decided below such values is dropped: the lasting answers and heights, and every answer where
// some below such a value were kept apart from those. What is kept of a value that its one holder
// alone holds is met again only at the same place (a report's retry of the check that made it),
// where it stands for that check. The memory of calls stays: a call is taken as a function of its
// arguments, and a report asks nothing twice.
void forget_before_user_code(WalkShared& shared);

// Whether the child `child` of a container or object, read from it with `holds` references the
// walk knows of (the holder's one, and the walk's own at that point), is held by something else
// too: another place in the value, a variable of the user's, a cache. Only then can the walk meet
// it again along another way (memo.h, "Values met again"). Out of line: `check_child` asks only
// where the reference count says more than `holds`, and most children are held by their holder
// alone.
bool held_elsewhere(WalkShared& shared, PyObject* child, Py_ssize_t holds);

// A check that may check the values below it more than once: the memories made while one is
// open are dropped when the outermost one ends. The schema's (a union's members, an
// intersection's, a record's clauses) are made by a boolean walk too (`RetryingCheck`); a
// report's are the collecting walk's own (`ReportRetry`): a record's report after its boolean
// pass, a union's member collected after its boolean probe, a complement's readings of the
// limits, a clause reported after the clauses' probes. Only the schema's count for the code of
// the user's run where none stands open (`WalkShared::schema_retrying`): `is_valid` runs that
// code where no retrying check of its own stands open, and a report must see what it then
// changed just as `is_valid` does.
class RetryingCheck {
public:
    RetryingCheck(WalkShared& shared, bool active) : shared_(active ? &shared : nullptr) {
        if (!shared_) return;
        ++shared_->retrying;
        if (shared_->schema_retrying++ == 0 &&
            shared_->unretried_calls != shared_->memories_calls) [[unlikely]]
            forget_before_user_code(*shared_);
    }
    ~RetryingCheck() {
        if (!shared_) return;
        --shared_->schema_retrying;
        if (--shared_->retrying == 0 && (shared_->holds_memories || shared_->holds_lasting))
            end_of_retries(*shared_);
    }
    RetryingCheck(const RetryingCheck&) = delete;
    RetryingCheck& operator=(const RetryingCheck&) = delete;

private:
    WalkShared* shared_;
};

class ReportRetry {
public:
    ReportRetry(WalkShared& shared, bool active) : shared_(active ? &shared : nullptr) {
        if (shared_) ++shared_->retrying;
    }
    ~ReportRetry() {
        if (shared_ && --shared_->retrying == 0 &&
            (shared_->holds_memories || shared_->holds_lasting))
            end_of_retries(*shared_);
    }
    ReportRetry(const ReportRetry&) = delete;
    ReportRetry& operator=(const ReportRetry&) = delete;

private:
    WalkShared* shared_;
};

// Whether the value's type is exactly one of the builtin types None, bool, int, float, str,
// bytes, list, tuple, dict, set and frozenset: its `repr` and its `__class__` are the
// interpreter's own.
inline bool of_builtin_type(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    return value == Py_None || type == &PyBool_Type || type == &PyLong_Type ||
           type == &PyFloat_Type || type == &PyUnicode_Type || type == &PyBytes_Type ||
           type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type ||
           type == &PySet_Type || type == &PyFrozenSet_Type;
}

// The bounded repr of a value (`repr_text`), or "<unrepresentable>" (a fatal exception while it
// is written stops the walk, any other is dropped), counted as a call into user code
// (`user_code_may_run`, below) unless the value is of a builtin type other than a container,
// whose items' `repr` may be the user's: for the texts the walk writes of a value other than a
// report's value text (a path, an expected text).
std::string counted_text(PyObject* value, WalkShared& shared);
// The name of a class for an expected text (`class_name`), counted as a call into user code where
// its metaclass reads the name its own way.
std::string counted_class_name(PyObject* cls, WalkShared& shared);

// Writes the value texts of the leaves made so far that are still held, while their values are
// what they were when the leaves were made. Texts come from the value formatter and the values'
// own `repr`: a fatal exception there stops the walk.
void write_pending_texts(WalkShared& shared);

// Marks a call into code that may be the user's (a predicate, `isinstance`, `==` of a user
// class, an attribute read, a `repr`), about to be made: the values of leaves whose texts are
// still to be written may change, so their texts are written first, and container texts written
// so far are written again when next needed. The call is counted only after those texts: they
// show the values as they are before it, and a container text written for them must not pass
// for one written after it.
inline void user_code_may_run(WalkShared& shared) {
    if (!shared.untexted.empty() && !shared.writing_texts) write_pending_texts(shared);
    ++shared.user_calls;
    shared.unretried_calls += shared.schema_retrying == 0;
}

// Before a list, dict or set is checked in a collecting mode: the texts still to be written are
// written first where writing one of them may run code of the user's (a `repr` of the value or of
// something in it). That code may change this very container; it belongs to the checks that
// found those violations, which are done, so what it changes changes before this check begins,
// where the check sees it as the value, not as a change under it (`mutated_during_validation`),
// as it would were the texts written while the check runs (at its first call into user code, or
// as a retrying check compacts an item's report). Texts that only the interpreter's own code
// writes stay for later, as ever: most are never written, a union's losing members' among them.
// A builtin container is looked through for a value whose `repr` is the user's only where the
// schema calls user code or retries, where texts may be written while a check runs; elsewhere a
// text is written only at the end, or for a set's element or a dict's key of no builtin type,
// whose own `repr` writes every text still pending first.
void texts_before_container_slow(WalkShared& shared);
struct DecidingUnion {
    explicit DecidingUnion(WalkShared& s) : shared(s) {
        if (shared.unions_open++ == 0) shared.union_text_floor = shared.untexted.size();
    }
    ~DecidingUnion() {
        if (--shared.unions_open == 0) shared.union_text_floor = SIZE_MAX;
    }
    DecidingUnion(const DecidingUnion&) = delete;
    DecidingUnion& operator=(const DecidingUnion&) = delete;
    WalkShared& shared;
};
inline void texts_before_container(WalkShared& shared) {
    if (shared.untexted.size() > shared.untexted_plain && !shared.writing_texts) [[unlikely]]
        texts_before_container_slow(shared);
}

// The current Python error: stored in `pending` (the first one only) and the walk stopped.
void stash_fatal_error(WalkShared& shared);
// Whether the current Python error stops the walk: a fatal exception, or one a signal handler
// raised (bindings/py/fatal.h). False when none is set.
inline bool stops_walk(WalkShared& shared) { return py::must_propagate(shared.signal_handlers); }

// A call into code that may be the user's, answering -1 (raised) or a count. Where a retry can
// reach its value (`remembers_calls`) it is made at most once per walk for its arguments
// (calls.h): later calls get the first answer; elsewhere it is simply made. An ordinary exception
// reads as -1 (and is remembered with it); one that stops the walk (`stops_walk`) gives -1 and
// is not remembered: the walk ends with it, and no later call may take it for an answer.
// `subject` names the value (its object, or its node in a JSON tree), `keep` is its object when
// the walk must keep it alive to keep the name.
template <class Call>
int64_t remembered_call(WalkShared& shared, CallKind kind, uintptr_t subject, const void* other,
                        int op, PyObject* keep, Call&& call) {
    if (KnownCall known; shared.known_call(kind, subject, other, known, op)) return known.outcome;
    user_code_may_run(shared);
    const int64_t outcome = call();
    if (outcome < 0) {
        if (stops_walk(shared)) {
            stash_fatal_error(shared);
            return -1;
        }
        PyErr_Clear();
    }
    if (shared.remembers_calls())
        shared.call_memo().store(kind, subject, reinterpret_cast<uintptr_t>(other), op,
                                 keep != nullptr, outcome < 0 ? -1 : outcome);
    return outcome < 0 ? -1 : outcome;
}

// A shortcut answered for the checks one level down (a union's members, a sequence's items): the
// walk's peak moves as their `check_node` would have moved it, so that the height the memo keeps
// for a computation around is never less than the walk without the shortcut would reach
// (memo.h).
inline void as_if_checked_below(WalkShared& shared) {
    if ((shared.depth & 31) == 0 || shared.depth >= EXACT_PEAK_DEPTH)
        shared.depth_peak = std::max(shared.depth_peak, peak_reach(shared.depth + 1));
}
// The same for skipped checks that would have gone `levels` levels deep from there (1: the
// checks one level down alone).
inline void as_if_checked_through(WalkShared& shared, uint64_t levels) {
    shared.depth_peak = std::max(shared.depth_peak, peak_reach(shared.depth + levels));
}

// Counts the checks around a nested check that may be repeated on the same values.
class RetryScope {
public:
    RetryScope(WalkShared& shared, bool active) : shared_(active ? &shared : nullptr) {
        if (shared_) ++shared_->retries;
    }
    ~RetryScope() {
        if (shared_) --shared_->retries;
    }
    RetryScope(const RetryScope&) = delete;
    RetryScope& operator=(const RetryScope&) = delete;

private:
    WalkShared* shared_;
};

struct WalkContext {
    Findings& found;
    WalkShared& shared;
    CheckMode mode;

    bool boolean() const { return mode == CheckMode::Boolean; }
    bool collecting() const { return mode != CheckMode::Boolean; }
    bool stopped() const { return shared.stop != 0; }
    // A context with findings of its own and its own mode, at the same value (a collecting union
    // branch, a set element).
    WalkContext with_findings(Findings& own, CheckMode m) const { return {own, shared, m}; }
};

// A boolean sub-walk on the caller's stack: no findings, boolean mode, the parent's shared
// state. Used by complements, boolean union branches and clause probes.
struct BooleanProbe {
    Findings found;
    WalkContext ctx;

    explicit BooleanProbe(const WalkContext& parent)
        : ctx{found, parent.shared, CheckMode::Boolean} {}
    BooleanProbe(const BooleanProbe&) = delete;
    BooleanProbe& operator=(const BooleanProbe&) = delete;
};

// Checks a child of the value with `check` (answering membership); what the child finds goes
// under the segment `segment()` makes, which is made only then.
template <class Segment, class Check>
[[gnu::always_inline]] inline bool check_under(WalkContext& ctx, Segment&& segment, Check&& check) {
    const size_t mark = ctx.found.size();
    const bool ok = check();
    if (ctx.found.size() > mark) [[unlikely]]
        nest_since(ctx.found, mark, segment());
    return ok;
}

// ---------------------------------------------------------------------------------------------
// The dispatch

// Whether `value` belongs to `node`; records violations as the context's mode allows.
template <class V>
bool check_node(const ir::SchemaNode& node, V value, WalkContext& ctx);

// `check_node` for the root of a walk whose shared state is fresh (depth 0, not stopped);
// answers the same, with less bookkeeping on the way in.
template <class V>
bool check_root(const ir::SchemaNode& node, V value, WalkContext& ctx);

// The item at `index` of a sequence against the prefix node at that index, else the tail;
// false without a violation when there is no tail. Findings go under the item's position.
template <class V>
bool check_item(std::span<const ir::SchemaNode> prefix, const ir::SchemaNode* tail, uint64_t index,
                V item, WalkContext& ctx);

// Lists and tuples.
template <class V>
bool check_sequence(const ir::SchemaNode& node, V value, WalkContext& ctx);

// The scalar test of Anything to Bytes (Anything admits everything, Nothing nothing).
template <class V>
inline bool scalar_ok(ir::NodeKind kind, V value) {
    switch (kind) {
        case ir::NodeKind::Anything:
            return true;
        case ir::NodeKind::None:
            return value.is_none();
        case ir::NodeKind::Bool:
            return value.is_bool();
        case ir::NodeKind::Int:
            return value.is_int();
        case ir::NodeKind::Float:
            return value.is_float();
        case ir::NodeKind::Str:
            return value.is_str();
        case ir::NodeKind::Bytes:
            return value.is_bytes();
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Python exceptions met during a walk

// The current Python error: stashed when it stops the walk (`stops_walk`), dropped otherwise.
void fold_current_error(WalkShared& shared);
// The outcome of a C API call answering -1 (error), 0 or 1, as a membership bit.
inline bool fold_call_result(int outcome, WalkShared& shared) {
    if (outcome < 0) {
        fold_current_error(shared);
        return false;
    }
    return outcome != 0;
}

// Counts `steps` steps of the walk (nodes, items, entries) and, every few thousand, runs the
// pending signal handlers: a handler's exception, whatever its type, is stored like a fatal
// one and stops the walk, so Ctrl-C or an alarm surfaces within milliseconds of a long check.
inline bool interrupted(WalkShared& shared, uint32_t steps = 1) {
    if (!shared.poll.step(steps)) [[likely]]
        return false;
    stash_fatal_error(shared);
    return true;
}

// Room for one more entry in a list of findings that has none left. A list of millions (the
// items a long sequence refused) takes longer to grow than a signal may wait, most of it spent
// touching the new memory: it moves its entries with pending signals looked at meanwhile, as the
// walk does (a handler's exception stops the walk, and the list is whole all the same).
[[gnu::noinline]] void grow_findings(Findings& list, WalkShared& shared);
[[gnu::always_inline]] inline void make_room(Findings& list, WalkShared& shared) {
    constexpr size_t LONG_FINDINGS = size_t{1} << 16;
    if (list.size() == list.capacity() && list.size() >= LONG_FINDINGS) [[unlikely]]
        grow_findings(list, shared);
}

// Runs the pending signal handlers at once, before a call that looks at them itself (a `repr`
// does): a handler run inside it could have its exception absorbed there (the value formatter's
// reprlib turns an item's failing `repr` into a placeholder), and the signal would be lost. True
// when the walk stops.
inline bool interrupted_now(WalkShared& shared) {
    if (!shared.poll.check_now()) [[likely]]
        return false;
    stash_fatal_error(shared);
    return true;
}

// The path segment of a key's text. A key of many megabytes takes longer to copy than a signal
// may wait: it is copied with pending signals looked at between pieces, as a walk step would.
[[gnu::cold, gnu::noinline]] PathSegment long_key_segment(std::string_view text,
                                                          WalkShared& shared);
inline PathSegment key_segment(std::string_view text, WalkShared& shared) {
    constexpr size_t LONG_KEY = size_t{1} << 23;
    if (text.size() < LONG_KEY) [[likely]]
        return PathSegment::of_text(text);
    return long_key_segment(text, shared);
}

// ---------------------------------------------------------------------------------------------
// Violation builders. None runs in boolean mode: callers test `ctx.boolean()` first (the
// pushing builders test it again, so a stray call is harmless). All are out of line and cold,
// so the frames of the checks stay small.

// The value text of a value: its bounded repr; "<unrepresentable>" when repr raises (a fatal
// exception is stashed, any other dropped). A null `value` (a failed conversion) is
// "<unrepresentable>" with the current error folded alike: a long string's conversion looks at
// pending signals, and a handler's exception must stop the walk.
std::string value_text(PyObject* value, WalkShared& shared);
template <class V>
std::string value_text(V value, WalkShared& shared) {
    if constexpr (V::is_python) {
        return value_text(value.object(), shared);
    } else {
        const py::Ref converted = py::Ref::steal(value.new_python_shown());
        return value_text(converted.get(), shared);
    }
}

// The value text of a leaf, written now if it was not yet.
const std::string& leaf_text(const ReportLeaf& leaf, WalkShared& shared);

// The text of a constant of the schema (a literal, a bound), written once per walk: the literal
// members of a union refuse value after value with the same text. Its `repr` may be the user's
// code, and counts as such (`counted_text`): a fatal exception there stops the walk, any other
// leaves "<unrepresentable>".
const std::string& constant_text(PyObject* constant, WalkShared& shared);

// Past the first violation of a fail-fast walk's list (`WalkShared::ghosting`), a violation
// counts only for the summaries: its ghost (report.h) of this depth, severity and shallowness
// goes into the list instead, and the answer is true. Otherwise the list now holds a real one.
bool ghosted(WalkContext& ctx, uint32_t depth, bool severe, bool shallow);

// A violation at the value with the value text of `value`.
[[gnu::cold, gnu::noinline]] void push_violation(WalkContext& ctx, ViolationCode code,
                                                 std::string expected, PyObject* value);
template <class V>
[[gnu::cold]] void push_violation(WalkContext& ctx, ViolationCode code, std::string expected,
                                  V value) {
    if constexpr (V::is_python) {
        push_violation(ctx, code, std::move(expected), value.object());
    } else {
        const py::Ref converted = py::Ref::steal(value.new_python_shown());
        push_violation(ctx, code, std::move(expected), converted.get());
    }
}
// A violation of the child under `segment`, with the given texts moved in.
[[gnu::cold, gnu::noinline]] void violation_at_child(WalkContext& ctx, PathSegment segment,
                                                     ViolationCode code, std::string expected,
                                                     std::string value);

template <class V>
[[gnu::cold, gnu::noinline]] void push_type_violation(WalkContext& ctx, ViolationCode code,
                                                      const char* expected, V value) {
    if (ctx.collecting()) push_violation(ctx, code, expected, value);
}
// The code of the node's kind (`kind_error_code`) and its display name as the expected text.
template <class V>
[[gnu::cold, gnu::noinline]] void push_kind_mismatch(WalkContext& ctx, const ir::SchemaNode& node,
                                                     V value) {
    if (ctx.collecting())
        push_violation(ctx, kind_error_code(node.kind), kind_display_name(node), value);
}
// A container that changed under its check (whatever the mode): answers false. What the walk
// decided while it saw a change is not remembered (memo.h).
[[gnu::cold]] inline bool note_mutation(WalkShared& shared) {
    ++shared.mutations;
    return false;
}

template <class V>
[[gnu::cold, gnu::noinline]] void push_mutated_violation(WalkContext& ctx, V value) {
    note_mutation(ctx.shared);
    if (ctx.collecting())
        push_violation(ctx, ViolationCode::MutatedDuringValidation,
                       "a value that does not change while it is checked", value);
}

// ---------------------------------------------------------------------------------------------
// Builtin containers read through the builtin dunders, never through a subclass's overrides

// In the order of the types in the tables of dunders (walk.cpp).
enum class BuiltinContainer : uint8_t { List, Tuple, Str, Bytes, Set, FrozenSet, Dict };

// Whether `type(value).__len__` is the very builtin `__len__` of the container.
bool keeps_builtin_dunder(PyObject* value, BuiltinContainer container);
// The builtin `__len__` of the container applied to `value`; -1 with an error set.
Py_ssize_t builtin_length(PyObject* value, BuiltinContainer container);
// An iterator over a set or frozenset that ignores a subclass's `__iter__`; nullptr with an error.
PyObject* builtin_iter(PyObject* value);

}  // namespace kestrune
