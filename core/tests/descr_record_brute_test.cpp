// Record lines and atoms against brute force over Python dicts: meets, joins, complements,
// negations and normal forms admit exactly the dicts the set operation admits, and the emptiness
// tests answer "empty" only without a member and "inhabited" only with one.
//
// The dicts have the keys 'a', 'b', None, False, True, 0, 1 and 1.0, told apart as Python does
// (no dict holds both False and 0, or two of True, 1 and 1.0), with values None, False, True and
// 'x'. A sample of dicts with further keys of every kind (7, 'z', 2.5, b'z', (), frozenset(), an
// object) checks what the catch-alls say about keys no line names.
//
// Value tables come from a family that the four values witness: a None part, a bool mask, and
// every other value as one block ('x' standing for it), so every meet and complement of family
// tables that holds a value holds one of the four. An "inhabited" answer may rest on keys no line
// names: a line needs a dict with a fresh key of kind s for a demand exactly when no named key
// serves, and a fresh key of an unbounded kind holding a value of the catch-all and the demand's
// table always exists; `line_inhabited_truth` counts those keys in without listing them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/descr/budget.h"
#include "core/descr/order.h"
#include "core/descr/record.h"
#include "core/descr/set_ops.h"
#include "core/descr/table_ops.h"
#include "core/tests/descr_universe.h"

namespace kestrune::descr {
namespace {

using relate::Inhabitation;
using namespace universe;

// --- The universe -------------------------------------------------------------------------------

const std::array<UValue, 4>& values() {
    static const std::array<UValue, 4> v = {none(), of_bool(false), of_bool(true), of_str("x")};
    return v;
}
constexpr uint8_t ALL_VALUES = 0b1111;

const std::vector<UValue>& dict_keys() {
    static const std::vector<UValue> k = [] {
        UValue object = object_of(1, {});
        return std::vector<UValue>{of_str("a"),   of_str("b"),
                                   none(),        of_bool(false),
                                   of_bool(true), of_int(0),
                                   of_int(1),     of_float(1.0),
                                   of_int(7),     of_str("z"),
                                   of_float(2.5), of_bytes("z"),
                                   tuple_of({}),  set_of(KIND_FROZENSET, {}),
                                   object};
    }();
    return k;
}
constexpr size_t BASE_KEYS = 8;  // the keys of the full enumeration; the rest only in the sample
constexpr size_t KEYS = 15;

// A dict as the value index under each key, -1 for a missing key.
using Dict = std::array<int8_t, KEYS>;

bool python_accepts(const Dict& d) {
    auto present = [&](size_t i) { return d[i] >= 0; };
    // False and 0; True, 1 and 1.0: each group is one dict key.
    if (present(3) && present(5)) return false;
    return int(present(4)) + int(present(6)) + int(present(7)) <= 1;
}

const std::vector<Dict>& dicts() {
    static const std::vector<Dict> all = [] {
        std::vector<Dict> out;
        Dict d;
        d.fill(-1);
        auto walk = [&](auto& self, size_t key) -> void {
            if (key == BASE_KEYS) {
                if (python_accepts(d)) out.push_back(d);
                return;
            }
            for (int8_t v = -1; v < int8_t(values().size()); ++v) {
                d[key] = v;
                self(self, key + 1);
            }
            d[key] = -1;
        };
        walk(walk, 0);
        std::mt19937_64 rng(0xd1c7);
        const size_t listed = out.size();
        while (out.size() < listed + 3000) {
            Dict s;
            for (size_t k = 0; k < KEYS; ++k)
                s[k] = rng() % 4 == 0 ? int8_t(rng() % values().size()) : int8_t(-1);
            if (python_accepts(s)) out.push_back(s);
        }
        return out;
    }();
    return all;
}

UValue dict_value_of(const Dict& d) {
    std::vector<std::pair<UValue, UValue>> entries;
    for (size_t k = 0; k < KEYS; ++k)
        if (d[k] >= 0) entries.emplace_back(dict_keys()[k], values()[size_t(d[k])]);
    return dict_of(std::move(entries));
}

std::string show(const Dict& d) { return dict_value_of(d).repr(); }

// --- Fast membership ----------------------------------------------------------------------------
//
// A line read once into masks over the four values and bits over the keys, so that millions of
// membership tests stay cheap. `in_record_line` of the shared universe header says the same
// thing; the tests below check the two agree on a sample.

uint8_t value_mask(const OptionalTable& t) {
    uint8_t m = 0;
    for (size_t i = 0; i < values().size(); ++i)
        if (in_optional(t, values()[i])) m |= uint8_t(1u << i);
    return m;
}

struct CompiledLine {
    bool impossible = false;  // requires a key no universe dict has
    std::array<uint8_t, KEYS> allowed{};
    uint32_t required = 0;
    struct Demand {
        size_t slot;
        uint32_t keys;  // the universe keys that may meet it
        uint8_t mask;
        bool fresh;  // a key no line names can meet it
    };
    std::vector<Demand> demands;
};

CompiledLine compile(const RecordLine& line) {
    CompiledLine c;
    std::array<uint8_t, CATCH_ALL_COUNT> catch_all{};
    for (size_t s = 0; s < CATCH_ALL_COUNT; ++s)
        catch_all[s] = value_mask(line.catch_alls[s].table);
    for (size_t k = 0; k < KEYS; ++k) c.allowed[k] = catch_all[key_slot(dict_keys()[k])];
    for (const auto& [key, value] : line.named) {
        size_t k = 0;
        while (k < KEYS && record_key_of(dict_keys()[k]) != key) ++k;
        if (k == KEYS) {
            c.impossible |= !value.optional;
            continue;
        }
        c.allowed[k] = value_mask(value.table);
        if (!value.optional) c.required |= 1u << k;
    }
    for (const ExistsEntry& e : line.exists) {
        CompiledLine::Demand d{e.slot, 0, value_mask(e.table), false};
        for (size_t k = 0; k < KEYS; ++k) {
            const UValue& key = dict_keys()[k];
            std::optional<RecordKey> rk = record_key_of(key);
            if (key_slot(key) == e.slot && !(rk && e.excluded.contains(*rk))) d.keys |= 1u << k;
        }
        d.fresh = e.slot >= 2 && (catch_all[e.slot] & d.mask) != 0;
        c.demands.push_back(d);
    }
    return c;
}

// Membership of a dict; `with_fresh_keys` lets every demand a fresh key can meet count as met.
bool in_compiled(const CompiledLine& c, const Dict& d, bool with_fresh_keys = false) {
    if (c.impossible) return false;
    for (size_t k = 0; k < KEYS; ++k) {
        if (d[k] < 0) {
            if (c.required >> k & 1) return false;
        } else if (!(c.allowed[k] >> d[k] & 1)) {
            return false;
        }
    }
    for (const CompiledLine::Demand& e : c.demands) {
        if (with_fresh_keys && e.fresh) continue;
        bool met = false;
        for (size_t k = 0; k < KEYS && !met; ++k)
            met = (e.keys >> k & 1) && d[k] >= 0 && (e.mask >> d[k] & 1);
        if (!met) return false;
    }
    return true;
}

using Members = std::vector<bool>;

Members members_of_lines(std::span<const RecordLine> lines, bool negated = false) {
    std::vector<CompiledLine> compiled;
    for (const RecordLine& l : lines) compiled.push_back(compile(l));
    Members out;
    out.reserve(dicts().size());
    for (const Dict& d : dicts()) {
        bool any =
            std::ranges::any_of(compiled, [&](const CompiledLine& c) { return in_compiled(c, d); });
        out.push_back(any != negated);
    }
    return out;
}

Members members_of(const RecordAtom& a) { return members_of_lines(a.lines, a.negated); }

// The first dict on which the two differ, as text; empty when none.
std::string first_difference(const Members& got, const Members& want) {
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) return show(dicts()[i]) + (got[i] ? " admitted" : " missing");
    return {};
}

Members pointwise(const Members& a, const Members& b, bool (*op)(bool, bool)) {
    Members out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = op(a[i], b[i]);
    return out;
}
bool both(bool x, bool y) { return x && y; }
bool either(bool x, bool y) { return x || y; }
bool neither(bool x, bool) { return !x; }

// Whether some dict belongs to the line, fresh keys of unbounded kinds included.
bool line_inhabited_truth(const RecordLine& line) {
    CompiledLine c = compile(line);
    return std::ranges::any_of(dicts(), [&](const Dict& d) { return in_compiled(c, d, true); });
}

// Demands as a line keeps them: sorted, no two equal.
void sort_demands(std::vector<ExistsEntry>& exists) {
    std::ranges::sort(exists,
                      [](const auto& a, const auto& b) { return cmp_exists_entry(a, b) < 0; });
    auto dup = std::ranges::unique(
        exists, [](const auto& a, const auto& b) { return cmp_exists_entry(a, b) == 0; });
    exists.erase(dup.begin(), dup.end());
}

// --- Random lines -------------------------------------------------------------------------------

struct RecordGen {
    std::mt19937_64 rng;
    explicit RecordGen(uint64_t seed) : rng(seed) {}

    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    bool chance(size_t one_in) { return below(one_in) == 0; }

    // A table of the family: some of None, False, True, and all other values or none.
    SharedTable family_table() {
        DescrTable t;
        if (chance(2)) t.slot_of_kind(KIND_NONE).lines.push_back(plain_line(PresenceAtom{true}));
        if (uint8_t mask = uint8_t(below(4)))
            t.slot_of_kind(KIND_BOOL).lines.push_back(plain_line(BoolAtom{mask}));
        if (chance(2))
            for (size_t s = 0; s < SLOT_COUNT; ++s)
                if (slot_kind(s) != KIND_NONE && slot_kind(s) != KIND_BOOL)
                    t.slots[s].lines.push_back(full_line(slot_kind(s)));
        return share_table(std::move(t));
    }

    OptionalTable value_table() {
        switch (below(8)) {
            case 0:
            case 1:
                return nullptr;
            case 2:
                return empty_shared_table();
            default:
                return family_table();
        }
    }

    RecordKey pool_key() {
        switch (below(7)) {
            case 0:
                return RecordKey::of_str("a");
            case 1:
                return RecordKey::of_str("b");
            case 2:
                return RecordKey::none();
            case 3:
                return RecordKey::of_bool(false);
            case 4:
                return RecordKey::of_bool(true);
            case 5:
                return RecordKey::of_int(0);
            default:
                return RecordKey::of_int(1);
        }
    }

    RecordLine line() {
        RecordLine l = RecordLine::top();
        for (size_t n = below(4); n > 0; --n)
            l.named.insert_or_assign(pool_key(), RecordValue{value_table(), chance(2)});
        for (RecordValue& c : l.catch_alls)
            if (chance(3)) c.table = chance(4) ? empty_shared_table() : family_table();
        for (size_t n = below(3); n > 0 && chance(2); --n) {
            ExistsEntry e;
            e.slot = chance(4) ? below(CATCH_ALL_COUNT) : below(5);
            e.table = chance(3) ? nullptr : family_table();
            for (size_t k = below(3); k > 0; --k) e.excluded.insert(pool_key());
            l.exists.push_back(std::move(e));
        }
        sort_demands(l.exists);
        return l;
    }

    // A line with several demands, mostly for None, bool and int keys, where keys run out or
    // collide as twins.
    RecordLine demanding_line() {
        RecordLine l = line();
        for (size_t n = 1 + below(4); n > 0; --n) {
            const size_t slots[] = {0, 1, 1, 2, 2, 3, 4};
            ExistsEntry e;
            e.slot = slots[below(7)];
            e.table = chance(4) ? nullptr : family_table();
            for (size_t k = below(3); k > 0; --k) e.excluded.insert(pool_key());
            l.exists.push_back(std::move(e));
        }
        for (size_t s : {0, 1, 2})
            if (chance(2)) l.catch_alls[s].table = family_table();
        sort_demands(l.exists);
        return l;
    }

    std::vector<RecordLine> lines(size_t most) {
        std::vector<RecordLine> out;
        for (size_t n = 1 + below(most); n > 0; --n) out.push_back(line());
        return out;
    }

    RecordAtom atom() {
        RecordAtom a;
        if (!chance(8)) a.lines = lines(3);
        a.negated = chance(3);
        return a;
    }
};

constexpr uint64_t CASE_BUDGET = 200000;
constexpr size_t CASES = 200;

// The normal form: no redundant key, strictly ascending, nothing the emptiness test drops.
void expect_normal_form(std::span<const RecordLine> lines, const std::string& what) {
    for (size_t i = 0; i < lines.size(); ++i) {
        for (const auto& [key, value] : lines[i].named)
            EXPECT_FALSE(is_redundant_key(lines[i], key, value)) << what << ": redundant key";
        if (i > 0) {
            EXPECT_TRUE(cmp_record_line(lines[i - 1], lines[i]) < 0) << what << ": not ascending";
        }
    }
}

// --- The checks ---------------------------------------------------------------------------------

TEST(RecordBruteForce, FastMembershipAgreesWithTheReference) {
    RecordGen gen(0xfa57);
    for (size_t c = 0; c < 60; ++c) {
        RecordLine line = gen.line();
        CompiledLine compiled = compile(line);
        for (size_t i = 0; i < dicts().size(); i += 37) {
            const Dict& d = dicts()[i];
            ASSERT_EQ(in_compiled(compiled, d), in_record_line(line, dict_value_of(d)))
                << "case " << c << " on " << show(d);
        }
    }
}

TEST(RecordBruteForce, LineMeetNegationAndNormalFormAreExact) {
    RecordGen gen(0x11fe);
    size_t meets = 0, normals = 0;
    for (size_t c = 0; c < CASES; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        std::vector<RecordLine> l = gen.lines(3), r = gen.lines(3);
        Members in_l = members_of_lines(l), in_r = members_of_lines(r);
        {
            DescrWindow window(CASE_BUDGET);
            if (auto met = meet_record_lines(l, r)) {
                ++meets;
                EXPECT_EQ(first_difference(members_of_lines(*met), pointwise(in_l, in_r, both)), "")
                    << "meet";
                expect_normal_form(*met, "meet");
            }
        }
        {
            DescrWindow window(CASE_BUDGET);
            if (auto normal = simplify_record_lines(l)) {
                ++normals;
                EXPECT_EQ(first_difference(members_of_lines(*normal), in_l), "") << "normal form";
                expect_normal_form(*normal, "normal form");
            }
        }
        for (const RecordLine& one : l) {
            Members in_one = members_of_lines({&one, 1});
            // Negation never gives up and spends only ticks: also exact with nothing left.
            for (uint64_t budget : {CASE_BUDGET, uint64_t(0)}) {
                DescrWindow window(budget);
                std::vector<RecordLine> negation = negate_record_line(one);
                EXPECT_EQ(first_difference(members_of_lines(negation),
                                           pointwise(in_one, in_one, neither)),
                          "")
                    << "negation with budget " << budget;
            }
        }
    }
    EXPECT_GT(meets, CASES * 3 / 4);
    EXPECT_GT(normals, CASES * 3 / 4);
}

TEST(RecordBruteForce, AtomMeetJoinComplementAndPositiveFormAreExact) {
    RecordGen gen(0xa70);
    size_t meets = 0, joins = 0, positives = 0;
    for (size_t c = 0; c < CASES; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        RecordAtom a = gen.atom(), b = gen.atom();
        Members in_a = members_of(a), in_b = members_of(b);
        {
            DescrWindow window(CASE_BUDGET);
            if (auto met = meet_record_atoms(a, b)) {
                ++meets;
                EXPECT_FALSE(met->negated);
                EXPECT_EQ(first_difference(members_of(*met), pointwise(in_a, in_b, both)), "")
                    << "meet";
            }
        }
        {
            DescrWindow window(CASE_BUDGET);
            if (auto joined = combine_atoms(a, b, TableOp::join)) {
                ++joins;
                EXPECT_EQ(first_difference(members_of(std::get<RecordAtom>(*joined)),
                                           pointwise(in_a, in_b, either)),
                          "")
                    << "join";
            }
        }
        {
            DescrWindow window(CASE_BUDGET);
            if (auto positive = normalize_record_atom(a)) {
                ++positives;
                EXPECT_EQ(first_difference(members_of_lines(*positive), in_a), "")
                    << "positive form";
            }
        }
        for (uint64_t budget : {CASE_BUDGET, uint64_t(0)}) {
            DescrWindow window(budget);
            RecordAtom not_a = complement_record_atom(a);
            EXPECT_EQ(first_difference(members_of(not_a), pointwise(in_a, in_a, neither)), "")
                << "complement with budget " << budget;
        }
    }
    EXPECT_GT(meets, CASES * 3 / 4);
    EXPECT_GT(joins, CASES * 3 / 4);
    EXPECT_GT(positives, CASES * 3 / 4);
}

// Checks one line's answer against the dicts; counts the decided answers.
void expect_sound(const RecordLine& line, const std::string& what, size_t& decided,
                  size_t& inhabited) {
    Inhabitation answer = record_line_inhabited(line);
    if (answer == Inhabitation::undecided) return;
    ++decided;
    bool truth = line_inhabited_truth(line);
    if (answer == Inhabitation::empty) {
        EXPECT_FALSE(truth) << what << ": empty, but a dict belongs";
        Members in = members_of_lines({&line, 1});
        EXPECT_EQ(std::ranges::find(in, true), in.end()) << what << ": empty, but a dict belongs";
    } else {
        ++inhabited;
        EXPECT_TRUE(truth) << what << ": inhabited, but no dict can be built";
    }
}

TEST(RecordBruteForce, InhabitationIsSoundBothWays) {
    RecordGen gen(0x1aab);
    size_t asked = 0, decided = 0, inhabited = 0;
    size_t starved_asked = 0, starved_decided = 0, starved_inhabited = 0;
    for (size_t c = 0; c < CASES; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        std::vector<RecordLine> lines = gen.lines(2);
        for (size_t n = 0; n < 4; ++n) lines.push_back(gen.demanding_line());
        for (const RecordLine& x : negate_record_line(lines.front()))
            if (gen.chance(4)) lines.push_back(x);
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string what = "line " + std::to_string(i);
            {
                DescrWindow window(CASE_BUDGET);
                ++asked;
                expect_sound(lines[i], what, decided, inhabited);
            }
            {
                DescrWindow window(0);
                ++starved_asked;
                expect_sound(lines[i], what + " without budget", starved_decided,
                             starved_inhabited);
            }
        }
    }
    // Both answers must occur often, or the checks above would prove little.
    EXPECT_GT(decided, asked * 3 / 4);
    EXPECT_GT(inhabited, decided / 4);
    EXPECT_LT(inhabited, decided * 3 / 4);
    EXPECT_GT(starved_decided, starved_asked / 2);
}

TEST(RecordBruteForce, AtomInhabitationIsSoundBothWays) {
    RecordGen gen(0xa7);
    size_t asked = 0, decided = 0;
    for (size_t c = 0; c < CASES; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        RecordAtom a = gen.atom(), b = gen.atom();
        std::vector<RecordAtom> atoms = {a, complement_record_atom(a)};
        {
            DescrWindow window(CASE_BUDGET);
            if (auto m = meet_record_atoms(a, complement_record_atom(b))) atoms.push_back(*m);
        }
        for (const RecordAtom& x : atoms) {
            ++asked;
            DescrWindow window(CASE_BUDGET);
            Inhabitation answer = atom_inhabited(x);
            if (answer == Inhabitation::undecided) continue;
            ++decided;
            Members in = members_of(x);
            bool listed = std::ranges::find(in, true) != in.end();
            if (answer == Inhabitation::empty) {
                EXPECT_FALSE(listed) << "empty, but a dict belongs";
                continue;
            }
            if (listed) continue;
            // No listed dict belongs: the witness needs fresh keys, which only the lines of the
            // positive form can say (that form is checked exact above).
            DescrWindow again(CASE_BUDGET);
            std::optional<std::vector<RecordLine>> positive = normalize_record_atom(x);
            ASSERT_TRUE(positive);
            EXPECT_TRUE(std::ranges::any_of(*positive, line_inhabited_truth))
                << "inhabited, but no dict can be built";
        }
    }
    EXPECT_GT(decided, asked * 3 / 4);
}

}  // namespace
}  // namespace kestrune::descr
