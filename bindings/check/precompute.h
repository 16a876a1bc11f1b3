// The lookup tables of a validator, built on the first membership call.
//
// Every table is keyed by the address of a shared allocation of the schema (a field list, an
// attribute list, a member list, the text of a pattern constraint): the allocation lives as
// long as the validator's nodes, so the key is stable and unique, and two nodes that share an
// allocation through interning share the entry. The maps are small open-addressing tables with
// linear probing and the multiply-rotate hash; they are filled once by one thread and only read
// afterwards, by any number of walks at once.
//
// Two parts, by what they rest on. The `Lookups` (keys, names, literal sets, compiled patterns,
// tag dispatches) rest on the schema alone and are built once. The facts of what each node's check
// runs (schema_facts.h) can rest on classes of the user's, which may change later: facts that
// still took a check for one that runs no user code would make a call run it more often than a
// fresh validator does. So they record each answer about a class they read (`ClassFact`), which
// a call looks at first (`call_tables`): none for most schemas, one compare each otherwise. A
// class that changed is read again alone; only an answer that changed makes new facts, over the
// same `Lookups`. The validator keeps its first facts, read without being held (a class that
// changes back finds them again), and the latest others it needed; walks hold the facts they
// read, so at most two sets stay beside those of the walks in flight.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/check/value_shape.h"
#include "bindings/py/ref.h"
#include "bindings/py/type_tag.h"
#include "bindings/validator.h"
#include "core/ir/node.h"
#include "core/regex/regex.h"
#include "core/util/hash.h"
#include "core/util/pointer_map.h"

namespace kestrune {

namespace detail {
inline size_t hash_word(uint64_t w) {
    MulRotHash h;
    h.add(w);
    return static_cast<size_t>(h.finish());
}
}  // namespace detail

// The two tables below hold the schema's keys and constants but are probed with the checked
// value's: they hash under the process seed, so that no sender can aim its keys at the longest
// probe run of a table it knows from the schema (nor the schema's own constants line up in one).

// A set of signed 64-bit integers. The few integers of a usual `Literal` are all compared,
// which costs less than hashing and leaves nothing for a sender to aim at; the places not yet
// used repeat the first member, so the comparisons have no exit that depends on the value (a
// list cycling through the literals would otherwise mispredict nearly every item).
class Int64Set {
public:
    [[gnu::always_inline]] bool contains(int64_t v) const {
        if (size_ <= SMALL) {
            // The same number of comparisons for every value: half of them for a short set.
            const size_t compared = size_ <= SMALL / 2 ? SMALL / 2 : SMALL;
            bool found = false;
            for (size_t i = 0; i < compared; ++i) found |= small_[i] == v;
            return found && size_ != 0;
        }
        size_t mask = keys_.size() - 1;
        for (size_t i = hash_word(static_cast<uint64_t>(v), seed_) & mask;; i = (i + 1) & mask) {
            if (!used_[i]) return false;
            if (keys_[i] == v) return true;
        }
    }
    void insert(int64_t v);

private:
    static constexpr size_t SMALL = 8;
    void insert_hashed(int64_t v);
    std::array<int64_t, SMALL> small_{};  // the members while there are at most SMALL
    std::vector<int64_t> keys_;
    std::vector<uint8_t> used_;
    size_t size_ = 0;
    uint64_t seed_ = process_hash_seed();
};

// A map from UTF-8 texts to values.
template <class V>
class TextMap {
public:
    const V* find(std::string_view key) const {
        if (size_ == 0) return nullptr;
        uint64_t h = hash_text(key);
        size_t mask = slots_.size() - 1;
        for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
            const Entry& e = slots_[i];
            if (!e.used) return nullptr;
            if (e.hash == h && e.key == key) return &e.value;
        }
    }
    // Stores `value` under `key`, replacing an earlier value of the same key.
    void assign(std::string_view key, V value) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        uint64_t h = hash_text(key);
        size_t mask = slots_.size() - 1;
        for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
            Entry& e = slots_[i];
            if (!e.used) {
                e.used = true;
                e.hash = h;
                e.key.assign(key);
                e.value = std::move(value);
                ++size_;
                return;
            }
            if (e.hash == h && e.key == key) {
                e.value = std::move(value);
                return;
            }
        }
    }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

private:
    struct Entry {
        std::string key;
        uint64_t hash = 0;
        V value{};
        bool used = false;
    };
    uint64_t hash_text(std::string_view key) const {
        return hash_bytes(key.data(), key.size(), seed_);
    }
    void grow() {
        std::vector<Entry> old = std::move(slots_);
        slots_.clear();
        slots_.resize(old.empty() ? 8 : old.size() * 2);
        size_ = 0;
        for (auto& e : old)
            if (e.used) assign(e.key, std::move(e.value));
    }
    std::vector<Entry> slots_;
    size_t size_ = 0;
    ByteSeed seed_{process_hash_seed()};
};

// Whether two exact `str` are equal, read from their storage (equal strings share length and
// kind); runs no Python code.
inline bool exact_str_equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(a) || !PyUnicode_IS_READY(b)) return PyUnicode_Compare(a, b) == 0;
#endif
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    if (length != PyUnicode_GET_LENGTH(b) || kind != static_cast<int>(PyUnicode_KIND(b)))
        return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(length) * kind) ==
           0;
}

// The hash of an exact `str`: the cached one, else computed (and cached) now.
inline Py_hash_t exact_str_hash(PyObject* s) {
    Py_hash_t h = reinterpret_cast<PyASCIIObject*>(s)->hash;
    return h != -1 ? h : PyObject_Hash(s);
}

// How a record's clauses treat undeclared keys: none admitted, all admitted, every `str` key
// admitted, or anything else (each key tried against the clauses).
enum class ClauseShape : uint8_t { Closed, Open, TextOpen, General };

inline ClauseShape clause_shape(std::span<const ir::RecordClause> clauses) {
    if (clauses.empty()) return ClauseShape::Closed;
    if (clauses.size() == 1 && clauses[0].value.kind == ir::NodeKind::Anything) {
        if (clauses[0].key.kind == ir::NodeKind::Anything) return ClauseShape::Open;
        if (clauses[0].key.kind == ir::NodeKind::Str) return ClauseShape::TextOpen;
    }
    return ClauseShape::General;
}

// A record's keys, keyed by its field list.
struct RecordKeys {
    std::vector<py::Ref> keys;  // interned str per field, in field order
    TextMap<uint32_t> index;    // key text -> index of the last field with that text
    uint32_t required = 0;      // fields whose required flag is 1
    std::vector<Py_hash_t>
        hashes;             // str hash per key, for matching keys met while iterating a dict
    bool distinct = false;  // no two fields share a key text
    // The interned keys by address (open addressing, power-of-two size, null key = empty), so
    // a dict key that is the interned object finds its field with one probe.
    struct KeySlot {
        PyObject* key = nullptr;
        uint32_t index = 0;
    };
    std::vector<KeySlot> by_address;
    // Where the record's `RecordFacts` stand in each set of facts.
    uint32_t slot = 0;

    // The index of the field whose interned key is `key` (by identity), or -1.
    int64_t field_of(PyObject* key) const {
        const size_t mask = by_address.size() - 1;
        for (size_t i = detail::hash_word(reinterpret_cast<uintptr_t>(key)) & mask;;
             i = (i + 1) & mask) {
            const KeySlot& slot = by_address[i];
            if (slot.key == key) return slot.index;
            if (!slot.key) return -1;
        }
    }
};

// What a record's checks run, by field (read with the record's keys: `Precompute::facts_of`).
struct RecordFacts {
    // The order in which the boolean pass checks the fields: within each run of fields that run
    // no user code, the cheap ones (scalars and literals, which decide at once) before the
    // others, so that a record that fails on a tag does not first descend into a large value;
    // a field that may run user code stays where it is, and nothing moves across it. Empty
    // when that order is the field order.
    std::vector<uint32_t> order;
    // Per field: its check runs no user code; it is cheap (as above).
    std::vector<uint8_t> quiet;
    std::vector<uint8_t> cheap;
    // Some fields are cheap and some others are not, but run no user code: a JSON object's
    // members are then checked in two sweeps, the cheap fields first.
    bool hoists_cheap = false;
    // Whether a field's check may call user code or enter recursion.
    bool fields_sensitive = false;
};

// The literal members of a union, keyed by its member list. The normal form sorts members by
// kind, so they stand together, after the scalar members and before every other kind. A literal
// admits only its constant's exact type, and no constant's type can become `int` or `str` later
// (`__class__` cannot be set to an immutable type), so the sets answer for every literal member
// at once what an exact int within 64 bits or an exact str with a UTF-8 form is: none of the
// other literals can admit it. Any other value may be admitted only by the literals the sets do
// not hold (`others`).
struct LiteralSets {
    Int64Set ints;            // exact int constants within 64 bits
    TextMap<uint8_t> texts;   // exact str constants, as UTF-8
    size_t longest_text = 0;  // the UTF-8 bytes of the longest of `texts`
    // The literal members: [first, end) of the member list.
    uint32_t first = 0;
    uint32_t end = 0;
    // The literal members whose constants the sets do not hold (any other type, integers
    // beyond 64 bits, texts with a lone surrogate), in member order; whether one is a text.
    std::vector<uint32_t> others;
    bool other_texts = false;
    // Of the first 64 members: the literal ones, and those in `others`.
    uint64_t run_mask = 0;
    uint64_t others_mask = 0;
    // What the members before the literals admit (they are scalars, each decided by a type test),
    // and the shapes of the literals' constants (a value of any other shape has another type).
    ShapeSet lead_shapes = 0;
    ShapeSet shapes = 0;
};

// The tag dispatch of a union of records told apart by one required `str`-literal field (a
// `Literal` tag), keyed by the union's member list. For each tag text it lists the members
// whose tag admits that text, in member order; `check_union` then checks only those members
// of an exact `dict` whose tag is an exact `str`, or of a JSON object whose tag is a string
// (unions.cpp says why that answers exactly as checking every member). The key and the texts
// are borrowed: the key from the members' record entries, the texts from the validator's
// constant pool, both of which outlive the tables. A JSON object's key and tag are UTF-8 texts
// on its tree, found by `key_text` and `by_text`.
struct TagDispatch {
    struct Text {
        PyObject* text = nullptr;  // exact str; null marks an empty slot
        Py_hash_t hash = 0;
        uint32_t first = 0;  // into `members`
        uint32_t count = 0;
    };
    PyObject* key = nullptr;        // the tag field's interned key
    std::vector<Text> slots;        // open addressing on the str hash, power-of-two size
    std::vector<uint32_t> members;  // member indices, grouped by text
    std::string key_text;           // the key as UTF-8
    TextMap<uint32_t> by_text;      // a text as UTF-8 -> its slot (none without a UTF-8 form)
    bool texts_only = true;         // every constant of every tag is an exact `str`

    // The members whose tag admits `text` (an exact str with hash `hash`), or nullptr for none.
    // Compares strings only: runs no Python code.
    const Text* find(PyObject* text, Py_hash_t hash) const {
        if (slots.empty()) return nullptr;
        size_t mask = slots.size() - 1;
        for (size_t i = detail::hash_word(static_cast<uint64_t>(hash)) & mask;;
             i = (i + 1) & mask) {
            const Text& t = slots[i];
            if (!t.text) return nullptr;
            if (t.hash == hash && exact_str_equal(t.text, text)) return &t;
        }
    }
    // The same for a UTF-8 text.
    const Text* find(std::string_view text) const {
        const uint32_t* slot = by_text.find(text);
        return slot ? &slots[*slot] : nullptr;
    }
};

// What a union's members might admit and whether they run user code, keyed by its member list.
struct UnionFacts {
    std::vector<ShapeSet> shapes;    // per member
    std::vector<ShapeSet> later;     // per member: the shapes of the members after it
    std::vector<uint8_t> quiet;      // per member
    std::vector<ShapeSet> outright;  // per member: shapes it refuses at the value alone
    // Per member: whether a retry of it may need what the walk remembers (NodeFacts).
    std::vector<uint8_t> sensitive;
    // Of a union of at most 64 members, per shape bit, the members whose shapes hold it, and the
    // members that are retry-sensitive.
    bool by_shape_known = false;
    std::array<uint64_t, 16> by_shape{};
    uint64_t sensitive_mask = 0;
    // The union's literal members with their sets (held by the `Lookups`, and set once they are
    // all made), or null for none; the shapes of value whose check asks them: those of their
    // constants where the members by shape leave the other literals out, else every shape.
    const LiteralSets* literals = nullptr;
    ShapeSet literal_route = 0;
    // Every member is a scalar kind (None to bytes, anything, nothing), whose test is its shapes:
    // the union admits exactly the values of `shapes_admitted`.
    bool scalar = false;
    ShapeSet shapes_admitted = 0;
    // The union has a tag dispatch (`Lookups::tagged`).
    bool tagged = false;
    // The one member whose shapes hold lists, and the one that lists do not refuse outright:
    // its index, NO_MEMBER where there is none, SEVERAL_MEMBERS where there are more (the JSON
    // entry points look for the one member that sees a top-level array on every call).
    static constexpr int32_t NO_MEMBER = -1;
    static constexpr int32_t SEVERAL_MEMBERS = -2;
    int32_t lists_seen_by = NO_MEMBER;
    int32_t lists_not_outright = NO_MEMBER;
    // Per shape bit, of the members whose shapes exclude it (those skipped for a value of that
    // shape): the most walk levels one spends at the value before its type test refuses it
    // (NodeFacts::value_levels; 0: no member is skipped), and whether one meets a back edge on
    // the way (a bit per shape).
    std::array<uint16_t, 16> skipped_levels{};
    uint16_t skipped_entering = 0;
};

// An answer about a class of the user's that a set of facts rests on: `fact` gave `answer` of
// `type`, the type of `object` (a constant of the validator, which holds it), read in the state
// named by the version tag `tag` where it reads the type's state (0: the type had none, and the
// false answer holds while it has none), with the comparison slot `compare` where it reads that,
// else by the type's identity alone. Immutable types need no record (modules do: their
// `__class__` can be set). The tag and the slot move on, on any thread while others look, when
// the fact is read again and answers as before: each value stored was the type's own when it gave
// that answer, and a tag names one state of one type, so finding either in place finds the answer.
struct ClassFact {
    enum class Reads : uint8_t { State, Comparison, Identity };

    PyObject* object;
    PyTypeObject* type;
    bool (*fact)(PyTypeObject*);
    Reads reads;
    bool answer = false;
    mutable unsigned int tag = 0;
    mutable richcmpfunc compare = nullptr;

    bool holds() const {
        if (Py_TYPE(object) != type) return false;
        if (reads == Reads::State)
            return py::version_tag(type) == std::atomic_ref(tag).load(std::memory_order_relaxed);
        return reads == Reads::Identity ||
               type->tp_richcompare == std::atomic_ref(compare).load(std::memory_order_relaxed);
    }
    // The answer as the type stands, with what it was read under. A state without a tag answers
    // false (the cautious answer to every fact asked here).
    bool read(unsigned int& read_tag, richcmpfunc& read_compare) const;
    // Whether the fact, read again where `object` keeps its type, answers as it did; what it was
    // read under is then recorded. Another type (`__class__` set) makes new facts.
    bool read_again() const;
};

// What rests on the schema alone: the four tables, the tag dispatches, and the interned keys of
// every record entry (borrowed from them).
struct Lookups {
    PointerMap<RecordKeys> record_keys;
    PointerMap<std::vector<py::Ref>> attribute_names;  // interned str per attribute
    PointerMap<LiteralSets> literal_sets;
    PointerMap<std::shared_ptr<const regex::Regex>>
        patterns;                          // keyed by the pattern text's address
    PointerMap<TagDispatch> tag_dispatch;  // keyed by a union's member list
    std::vector<PyObject*> field_names;

    const RecordKeys* record(uintptr_t field_list) const { return record_keys.find(field_list); }
    const std::vector<py::Ref>* attributes(uintptr_t attribute_list) const {
        return attribute_names.find(attribute_list);
    }
    const LiteralSets* literals(uintptr_t member_list) const {
        return literal_sets.find(member_list);
    }
    const TagDispatch* tagged(uintptr_t member_list) const {
        return tag_dispatch.find(member_list);
    }
    const regex::Regex* pattern(const std::string& text) const {
        auto* found = patterns.find(reinterpret_cast<uintptr_t>(text.data()));
        return found ? found->get() : nullptr;
    }
};

struct Precompute {
    const Lookups* lookups = nullptr;       // the validator's, which outlives every set of facts
    std::unique_ptr<Lookups> own_lookups;   // in the first set of facts, which owns them
    PointerMap<UnionFacts> union_facts;     // keyed by a union's member list
    std::vector<RecordFacts> record_facts;  // by RecordKeys::slot
    // Keyed by an intersection's member list: whether two or more members are retry-sensitive,
    // so that a member may meet values another checked and the walk's memories can serve.
    PointerMap<uint8_t> intersection_retries;
    // Keyed by a record's clause list: whether some clause's key or value is retry-sensitive.
    PointerMap<uint8_t> sensitive_lists;
    // Keyed by a complement's inner node: whether its check may call user code, and whether a
    // back edge lies below it (the bits below).
    PointerMap<uint8_t> complement_inners;
    static constexpr uint8_t CALLS_USER_CODE = 1;
    static constexpr uint8_t RECURSIVE = 2;
    bool root_quiet = false;  // checking the root runs no user code
    // Checking the root may need Python objects of a JSON document's arrays and objects
    // (NodeFacts::converts): the document is then parsed into them and those are walked.
    bool root_converts = false;
    // The root admits every value of a JSON document, as long as the limits allow: a document
    // nested `n` levels deep needs at most (n + 1) * value_levels walk levels.
    bool root_admits_json = false;
    // No complement lies anywhere below the root: no check is ever asked under a reading of the
    // limits (walk.h), so a refusal by a limit reads as any other refusal wherever it is met.
    bool root_monotone = false;
    // Some union, intersection or list of clauses checks a value with two members or more that
    // call user code or enter recursion, in boolean mode too: a walk may then keep answers at
    // back edges wherever it runs, and weighs which values it may meet again (checks.h,
    // `check_child`).
    bool boolean_retries = false;
    uint32_t value_levels = 0;
    std::vector<uint8_t> definition_monotone;  // per definition: no complement below it
    // The answers about classes these facts rest on (empty for most schemas).
    std::vector<ClassFact> relied_on;

    // Whether every answer these facts rest on still holds, one look each; with `again`, whether
    // each is still given, reading again those whose class moved.
    bool hold(bool again = false) const {
        for (const ClassFact& r : relied_on)
            if (!r.holds() && (!again || !r.read_again())) [[unlikely]]
                return false;
        return true;
    }

    const RecordFacts& facts_of(const RecordKeys& entry) const { return record_facts[entry.slot]; }
    const UnionFacts* union_of(uintptr_t member_list) const {
        return union_facts.find(member_list);
    }
    // Whether an intersection's members may meet each other's values where the walk's memories
    // serve (true when the tables do not know it).
    bool intersection_retries_of(uintptr_t member_list) const {
        const uint8_t* known = intersection_retries.find(member_list);
        return !known || *known;
    }
    // Whether a record's clause list holds a retry-sensitive node (false for none).
    bool list_sensitive(uintptr_t list) const {
        if (list == 0) return false;
        const uint8_t* known = sensitive_lists.find(list);
        return !known || *known;
    }
    // The facts of a complement's inner node (CALLS_USER_CODE | RECURSIVE when not known).
    uint8_t complement_inner(uintptr_t inner) const {
        const uint8_t* known = complement_inners.find(inner);
        return known ? *known : CALLS_USER_CODE | RECURSIVE;
    }
    bool monotone(uint64_t definition) const {
        return definition < definition_monotone.size() && definition_monotone[definition];
    }
};

// The validator's first tables, building them or waiting for the thread that builds them.
// Answers nullptr when this very thread is building them already (code run by a garbage
// collection or a weak-reference callback during the build): that walk goes without tables.
// Throws InternalFault when the build fails; the next call builds again. Their facts may no
// longer hold: a call reads the tables through `call_tables`.
const Precompute* ensure_precompute(ValidatorObject* validator);

// Tables whose facts hold now, for a call that found those of `first` (the validator's first
// tables) no longer holding; facts made for it or kept by the validator are held in `held`.
const Precompute* holding_tables(ValidatorObject* validator, const Precompute* first,
                                 std::shared_ptr<const Precompute>& held);

// The tables a call reads: the validator's (none where `build` is false and no call built them),
// with facts that hold at the call's start, kept alive by `held` for as long as it lives. A call
// looks once, before its walks: user code run later may change a class again, which then costs
// only what the facts decide (which walks to make, what to remember), never an answer, since
// every check asks the classes themselves.
inline const Precompute* call_tables(ValidatorObject* validator,
                                     std::shared_ptr<const Precompute>& held, bool build = true) {
    const Precompute* tables = validator->cell.is_ready()
                                   ? validator->tables.load(std::memory_order_acquire)
                               : build ? ensure_precompute(validator)
                                       : nullptr;
    if (tables && !tables->hold()) [[unlikely]]
        return holding_tables(validator, tables, held);
    return tables;
}

}  // namespace kestrune
