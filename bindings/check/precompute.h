// The lookup tables of a validator, built on the first membership call.
//
// Every table is keyed by the address of a shared allocation of the schema (a field list, an
// attribute list, a member list, the text of a pattern constraint): the allocation lives as
// long as the validator's nodes, so the key is stable and unique, and two nodes that share an
// allocation through interning share the entry. The maps are small open-addressing tables with
// linear probing and the multiply-rotate hash; they are filled once by one thread and only read
// afterwards, by any number of walks at once.
//
// Built again. What a node's check runs can depend on classes of the user's (schema_facts.h): a
// class is tested by `type`'s own test while its metaclass has no `__instancecheck__`, a literal
// compares without user code while its class has no `__eq__`. Such a class may change after the
// tables were built, and tables that still took the check for one that runs no user code would
// make a call run it more often than a fresh validator does (a boolean walk, then a collecting
// one). So the tables record the facts they rest on (`TypeReliance`), and each call looks at
// them first (`fresh_tables`): none for most schemas, one load and compare each otherwise. When
// one no longer holds, the tables are built anew and replace the validator's; the ones replaced
// stay alive until the validator goes, since walks on other threads may still read them (a walk
// runs user code, during which others run). A validator whose classes keep changing keeps a few
// (`ValidatorObject::retired`); past those, each call builds tables of its own.
#pragma once

#include <Python.h>

#include <array>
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
#include "core/ir/node.h"
#include "core/regex/regex.h"
#include "core/util/hash.h"
#include "core/util/pointer_map.h"

namespace kestrune {

struct ValidatorObject;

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
    bool contains(int64_t v) const {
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
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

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

// Table 1: a record's keys, keyed by its field list.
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
    // Whether a field's check may call user code or enter recursion (as the tables' sensitive
    // lists say of the field list, read here with the entry the record looks up anyway).
    bool fields_sensitive = false;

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

// Table 3: the constants of an all-literal union, keyed by its member list.
struct LiteralSets {
    Int64Set ints;           // exact int constants within 64 bits
    TextMap<uint8_t> texts;  // exact str constants, as UTF-8
    // Every constant is in the sets: a literal admits only its constant's exact type, so the
    // union then refuses every value that is not an exact int within 64 bits or an exact str
    // with a UTF-8 form.
    bool complete = true;
};

// The tag dispatch of a union of records told apart by one required `str`-literal field (a
// `Literal` tag), keyed by the union's member list. For each tag text it lists the members
// whose tag admits that text, in member order; `check_union` then checks only those members
// of an exact `dict` whose tag is an exact `str` (unions.cpp says why that answers exactly as
// checking every member). The key and the texts are borrowed: the key from the members' table-1
// entries, the texts from the validator's constant pool, both of which outlive the tables.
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
    // Every member is a scalar kind (None to bytes, anything, nothing), whose test is its shapes:
    // the union admits exactly the values of `shapes_admitted`.
    bool scalar = false;
    ShapeSet shapes_admitted = 0;
    // Per shape bit, of the members whose shapes exclude it (those skipped for a value of that
    // shape): the most walk levels one spends at the value before its type test refuses it
    // (NodeFacts::value_levels; 0: no member is skipped), and whether one meets a back edge on
    // the way (a bit per shape).
    std::array<uint16_t, 16> skipped_levels{};
    uint16_t skipped_entering = 0;
};

// A fact about a type that the tables rest on: what a node's check runs (NodeFacts::quiet) can
// depend on the type of a schema object (a class's metaclass, a literal's or a bound's type),
// and where that type is one of the user's, a later change to it makes the answer another. The
// fact holds while `object` (a constant of the validator, which holds it) still has the type
// `type`, in the state named by its version tag `tag` (0: any state) and with the comparison
// slot `compare` (null: any). A type that no code can change (an immutable one) needs no
// record, unless `object` is a module, whose `__class__` can be set all the same.
struct TypeReliance {
    PyObject* object = nullptr;
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    richcmpfunc compare = nullptr;

    bool holds() const {
        return Py_TYPE(object) == type && (tag == 0 || py::version_tag(type) == tag) &&
               (!compare || type->tp_richcompare == compare);
    }
};

struct Precompute {
    PointerMap<RecordKeys> record_keys;                // 1
    PointerMap<std::vector<py::Ref>> attribute_names;  // 2: interned str per attribute
    PointerMap<LiteralSets> literal_sets;              // 3
    PointerMap<std::shared_ptr<const regex::Regex>>
        patterns;                          // 4: keyed by the pattern text's address
    PointerMap<TagDispatch> tag_dispatch;  // keyed by a union's member list
    PointerMap<UnionFacts> union_facts;    // keyed by a union's member list
    // Keyed by an intersection's member list: whether two or more members are retry-sensitive,
    // so that a member may meet values another checked and the walk's memories can serve.
    PointerMap<uint8_t> intersection_retries;
    // Keyed by a record's field list or clause list: whether some field, or some clause's key or
    // value, is retry-sensitive.
    PointerMap<uint8_t> sensitive_lists;
    // Keyed by a complement's inner node: whether its check may call user code, and whether a
    // back edge lies below it (the bits below).
    PointerMap<uint8_t> complement_inners;
    static constexpr uint8_t CALLS_USER_CODE = 1;
    static constexpr uint8_t RECURSIVE = 2;
    bool root_quiet = false;               // checking the root runs no user code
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
    std::vector<PyObject*> field_names;        // the interned keys of every record entry, borrowed
    // What the tables rest on of the types of the schema's objects (empty for most schemas).
    std::vector<TypeReliance> relied_on;

    // Whether every fact the tables rest on still holds: one look per fact recorded.
    bool hold_now() const {
        for (const TypeReliance& r : relied_on)
            if (!r.holds()) [[unlikely]]
                return false;
        return true;
    }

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
    const UnionFacts* union_of(uintptr_t member_list) const {
        return union_facts.find(member_list);
    }
    // Whether an intersection's members may meet each other's values where the walk's memories
    // serve (true when the tables do not know it).
    bool intersection_retries_of(uintptr_t member_list) const {
        const uint8_t* known = intersection_retries.find(member_list);
        return !known || *known;
    }
    // Whether a record's field or clause list holds a retry-sensitive node (false for none).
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
    const regex::Regex* pattern(const std::string& text) const {
        auto* found = patterns.find(reinterpret_cast<uintptr_t>(text.data()));
        return found ? found->get() : nullptr;
    }
};

// The validator's tables, building them or waiting for the thread that builds them. Answers
// nullptr when this very thread is building them already (code run by a garbage collection
// or a weak-reference callback during the build): that walk goes without tables. Throws
// InternalFault when the build fails; the next call builds again.
const Precompute* ensure_precompute(ValidatorObject* validator);

// Tables built anew because a fact the tables `stale` rest on no longer holds: installed as the
// validator's, with `stale` kept for the walks that may still read it; or, when the validator
// keeps enough replaced tables already, or another thread replaced `stale` first, handed to
// this call alone in `local`. Throws as the first build does.
const Precompute* renew_precompute(ValidatorObject* validator, const Precompute* stale,
                                   std::unique_ptr<Precompute>& local);

// `tables` (the validator's, or null), built anew when a fact they rest on no longer holds. A
// call looks once, before its walks: user code run later may change a type again, which then
// costs only what the tables decide (which walks to make, what to remember), never an answer,
// since every check asks the types themselves.
inline const Precompute* fresh_tables(ValidatorObject* validator, const Precompute* tables,
                                      std::unique_ptr<Precompute>& local) {
    if (tables && !tables->hold_now()) [[unlikely]]
        return renew_precompute(validator, tables, local);
    return tables;
}

}  // namespace kestrune
