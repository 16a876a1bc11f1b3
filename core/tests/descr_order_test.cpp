// Equality and total orders of descriptor values: the documented cases, and the laws of a total
// order checked on randomly built values of every type.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/descr/order.h"

using namespace kestrune;
using namespace kestrune::descr;

namespace {

using Ord = std::strong_ordering;
constexpr double INF = std::numeric_limits<double>::infinity();

// ---- Small automata ----

// Every byte string (accepting) or none (rejecting): one state, one class.
SharedDfa one_state_dfa(bool accepting) {
    // Reading from state 0, the single class loops back to state 0, so the one accept flag decides
    // every input at once: all byte strings or none.
    Dfa d;
    d.class_count = 1;
    d.transitions = {0};
    d.accept = {uint8_t(accepting)};
    return std::make_shared<const Dfa>(std::move(d));
}

// The one-byte text "a", with the accepting state numbered 1 or, renumbered, 2.
SharedDfa letter_a_dfa(bool renumbered) {
    Dfa d;
    // Byte 'a' is put in class 1, and the transition rows below give it a column of its own.
    d.byte_classes['a'] = 1;
    d.class_count = 2;
    // Rows of two entries (class 0, class 1) per state: from 0, 'a' goes to the accepting state 1
    // and anything else to the sink 2; states 1 and 2 send every byte to 2.
    if (!renumbered) {
        d.transitions = {2, 1, 2, 2, 2, 2};
        d.accept = {0, 1, 0};
    } else {
        // Same language with the roles of states 1 and 2 swapped: 1 is now the sink and 2 accepts,
        // so the arrays differ while the accepted text does not.
        d.transitions = {1, 2, 1, 1, 1, 1};
        d.accept = {0, 0, 1};
    }
    return std::make_shared<const Dfa>(std::move(d));
}

IntervalSet ivs(std::initializer_list<Interval> xs) { return IntervalSet(xs); }
// Both bounds absent: the interval covers every integer.
const Interval ALL{std::nullopt, std::nullopt};

// Both inclusion flags set to 1, so each end belongs to the interval.
FloatInterval closed(double lo, double hi) { return FloatInterval{lo, 1, hi, 1}; }

// ---- Deep copies: the same content behind fresh shared pointers ----

struct Deep {
    // An absent table stays absent; a present one is rebuilt and shared anew, so the copy holds
    // equal content behind a different pointer.
    static OptionalTable opt(const OptionalTable& t) {
        return t ? share_table(table(*t)) : nullptr;
    }

    // Every one of the SLOT_COUNT slots is copied, flag and lines alike, keeping line order, which
    // the order compares.
    static DescrTable table(const DescrTable& t) {
        DescrTable r;
        for (size_t i = 0; i < SLOT_COUNT; ++i) {
            r.slots[i].negated = t.slots[i].negated;
            for (const DescrLine& l : t.slots[i].lines) r.slots[i].lines.push_back(line(l));
        }
        return r;
    }

    static DescrLine line(const DescrLine& l) {
        // Fields in aggregate order: atom, refinements (filled below), negated flag.
        DescrLine r{atom(l.atom), {}, l.negated};
        for (const Refinement& x : l.refinements) r.refinements.push_back(refinement(x));
        return r;
    }

    static RecordValue value(const RecordValue& v) { return RecordValue{opt(v.table), v.optional}; }

    static Refinement refinement(const Refinement& x) {
        // The copy keeps the class sets and names; only the attribute values, which hold shared
        // tables, are rebuilt.
        Refinement r = x;
        for (auto& [name, lit] : r.attributes) lit = value(lit);
        return r;
    }

    static SetLine set_line(const SetLine& x) {
        SetLine r{opt(x.positive), {}};
        for (const OptionalTable& n : x.negatives) r.negatives.push_back(opt(n));
        return r;
    }

    static SeqAutomaton seq(const SeqAutomaton& x) {
        // Targets and accept flags carry over from the copy; each transition label is rebuilt
        // through opt so nested tables get fresh pointers.
        SeqAutomaton r = x;
        for (auto& state : r.states)
            for (SeqTransition& t : state) t.label = opt(t.label);
        return r;
    }

    static ExistsEntry exists(const ExistsEntry& x) {
        return ExistsEntry{x.slot, opt(x.table), x.excluded};
    }

    static RecordLine record_line(const RecordLine& x) {
        RecordLine r;
        for (const ExistsEntry& e : x.exists) r.exists.push_back(exists(e));
        // Each catch-all position is rebuilt; named entries keep their keys and get deep-copied
        // values.
        for (size_t i = 0; i < CATCH_ALL_COUNT; ++i) r.catch_alls[i] = value(x.catch_alls[i]);
        for (const auto& [key, v] : x.named) r.named.emplace(key, value(v));
        return r;
    }

    static DescrAtom atom(const DescrAtom& a) {
        // Only variants holding shared pointers need rebuilding; the rest are returned as they
        // are.
        switch (a.kind()) {
            case AtomKind::text: {
                const SharedDfa& d = std::get<SharedDfa>(a);
                // A null automaton stays null; otherwise a new Dfa is built from the pointee's
                // content.
                return d ? SharedDfa(std::make_shared<const Dfa>(*d)) : SharedDfa();
            }
            case AtomKind::sequence:
                return seq(std::get<SeqAutomaton>(a));
            case AtomKind::set: {
                SetAtom r{{}, std::get<SetAtom>(a).negated};
                for (const SetLine& l : std::get<SetAtom>(a).lines) r.lines.push_back(set_line(l));
                return r;
            }
            case AtomKind::record: {
                RecordAtom r{{}, std::get<RecordAtom>(a).negated};
                for (const RecordLine& l : std::get<RecordAtom>(a).lines)
                    r.lines.push_back(record_line(l));
                return r;
            }
            default:
                return a;
        }
    }
};

// ---- Random values ----
//
// Small domains, so that separately built values often coincide. In canonical mode the integer
// and float payloads come from pools whose members are pairwise different sets with one
// representation each; there the algebra's equalities must agree exactly with the orders. In
// free mode they also come in several representations of one set (moduli 1, 2 and 4; -0.0 and
// +0.0 bounds; a NaN bound), where only "order equal implies equality" holds.
class Gen {
public:
    // A fixed seed makes each run reproducible; the shared automaton and table are reused across
    // values so some values share pointers while others only match by content.
    Gen(uint64_t seed, bool canonical) : rng_(seed), canonical_(canonical) {
        shared_dfa_ = one_state_dfa(true);
        shared_table_ = share_table(DescrTable{});
    }

    size_t pick(size_t n) { return rng_() % n; }
    bool chance(unsigned percent) { return pick(100) < percent; }

    // At depth 0 only null, the empty table or the shared table come out; above it two of five
    // draws recurse with depth - 1, so nesting stops after DEPTH levels.
    OptionalTable optional_table(int depth) {
        switch (pick(depth > 0 ? 5 : 3)) {
            case 0:
                return nullptr;
            case 1:
                return empty_shared_table();
            case 2:
                return shared_table_;
            default:
                return share_table(table(depth - 1));
        }
    }

    // Up to two draws of a slot kind, 70% from the favourites; drawing one kind twice appends more
    // lines to the same slot. Every slot then gets a separate 8% chance of being negated, even
    // when empty.
    DescrTable table(int depth) {
        static constexpr uint8_t FAVOURITES[] = {KIND_NONE, KIND_BOOL, KIND_INT, KIND_LIST,
                                                 KIND_DICT};
        DescrTable t;
        size_t filled = pick(3);
        for (size_t i = 0; i < filled; ++i) {
            uint8_t kind = chance(70) ? FAVOURITES[pick(5)] : slot_kind(pick(SLOT_COUNT));
            DescrSlot& s = t.slot_of_kind(kind);
            size_t n = 1 + pick(2);
            for (size_t j = 0; j < n; ++j) s.lines.push_back(line(kind, depth));
        }
        for (DescrSlot& s : t.slots) s.negated = chance(8);
        return t;
    }

    DescrLine line(uint8_t kind, int depth) {
        DescrLine l;
        // One line in ten gets an atom of any kind, whatever the slot, so mismatched atom and slot
        // pairs are compared too.
        l.atom = chance(10) ? atom_of(AtomKind(pick(8)), depth) : atom_of(kind_atom(kind), depth);
        // 60% of lines get one refinement, the rest 0 to 2; half of those are default-built.
        size_t n = chance(60) ? 1 : pick(3);
        for (size_t i = 0; i < n; ++i)
            l.refinements.push_back(chance(50) ? Refinement{} : refinement(depth));
        l.negated = chance(20);
        return l;
    }

    DescrAtom atom_of(AtomKind kind, int depth) {
        // AtomKind(pick(8)) elsewhere relies on these eight cases being numbered 0 to 7.
        switch (kind) {
            case AtomKind::presence:
                return PresenceAtom{chance(50)};
            case AtomKind::boolean:
                // The mask takes the values 0 to 3.
                return BoolAtom{uint8_t(pick(4))};
            case AtomKind::integer:
                return intset();
            case AtomKind::floating:
                return floats();
            case AtomKind::text:
                return dfa();
            case AtomKind::sequence:
                return seq(depth);
            case AtomKind::set: {
                SetAtom a{{}, chance(20)};
                for (size_t i = pick(3); i > 0; --i) a.lines.push_back(set_line(depth));
                return a;
            }
            case AtomKind::record: {
                RecordAtom a{{}, chance(20)};
                for (size_t i = pick(3); i > 0; --i) a.lines.push_back(record_line(depth));
                return a;
            }
        }
        return PresenceAtom{};
    }

    DescrAtom atom(int depth) { return atom_of(AtomKind(pick(8)), depth); }

    IntSet intset() {
        // Six sets, pairwise different, each in the one form canonical mode compares.
        static const std::vector<IntSet> pool = {
            IntSet{1, {ivs({ALL})}},
            IntSet{1, {ivs({})}},
            IntSet{1, {ivs({Interval{0, 5}})}},
            IntSet{1, {ivs({Interval{std::nullopt, 5}})}},
            IntSet{2, {ivs({ALL}), ivs({})}},
            IntSet{2, {ivs({Interval{0, 2}}), ivs({Interval{std::nullopt, -1}})}},
        };
        if (canonical_) return pool[pick(pool.size())];
        static const std::vector<IntervalSet> residues = {
            ivs({}), ivs({ALL}), ivs({Interval{0, 5}}), ivs({Interval{5, std::nullopt}}),
            ivs({Interval{std::nullopt, -2}, Interval{0, 5}})};
        static constexpr int64_t MODULI[] = {1, 2, 4};
        // The residue list always gets one entry per residue class, so its length equals the
        // modulus.
        IntSet s{MODULI[pick(3)], {}};
        // Equal residues collapse to a smaller modulus, which free mode wants to see.
        bool uniform = chance(40);
        IntervalSet first = residues[pick(residues.size())];
        for (int64_t r = 0; r < s.modulus; ++r)
            s.residues.push_back(uniform ? first : residues[pick(residues.size())]);
        return s;
    }

    FloatIntervalList floats() {
        static const std::vector<FloatIntervalList> pool = {
            FloatIntervalList{{closed(-INF, INF)}, 1},
            FloatIntervalList{{}, 1},
            FloatIntervalList{{}, 0},
            FloatIntervalList{{closed(1.0, 1.0)}, 0},
            FloatIntervalList{{closed(-0.0, 0.0)}, 0},
            FloatIntervalList{{closed(-INF, -1.0), closed(1.0, INF)}, 0},
        };
        if (canonical_) return pool[pick(pool.size())];
        // Bounds include both zeros, both infinities and a NaN, with random inclusion flags, so
        // the same float set arises in several forms.
        static const double BOUNDS[] = {
            -INF, -1.0, -0.0, 0.0, 1.0, INF, std::numeric_limits<double>::quiet_NaN()};
        FloatIntervalList list;
        // Zero to two intervals; lower and upper bounds are drawn separately.
        for (size_t i = pick(3); i > 0; --i)
            list.intervals.push_back(FloatInterval{BOUNDS[pick(7)], uint8_t(pick(2)),
                                                   BOUNDS[pick(7)], uint8_t(pick(2))});
        list.nan = uint8_t(pick(2));
        return list;
    }

    SharedDfa dfa() {
        // Case 0 reuses one pointer and case 1 builds the same content fresh; cases 3 and 4 give
        // one language in two numberings, which equality and order both tell apart.
        switch (pick(5)) {
            case 0:
                return shared_dfa_;
            case 1:
                return one_state_dfa(true);
            case 2:
                return one_state_dfa(false);
            case 3:
                return letter_a_dfa(false);
            default:
                return letter_a_dfa(true);
        }
    }

    SeqAutomaton seq(int depth) {
        SeqAutomaton a;
        // One or two states, each with up to two transitions whose targets are drawn from 0 to 2
        // and whose labels may be absent.
        size_t states = 1 + pick(2);
        for (size_t s = 0; s < states; ++s) {
            std::vector<SeqTransition> ts;
            for (size_t i = pick(3); i > 0; --i)
                ts.push_back(SeqTransition{optional_table(depth), uint32_t(pick(3))});
            a.states.push_back(std::move(ts));
            a.accept.push_back(uint8_t(pick(2)));
        }
        if (chance(15)) a.accept.push_back(0);  // a state without a transition list
        return a;
    }

    SetLine set_line(int depth) {
        SetLine l{optional_table(depth), {}};
        for (size_t i = pick(3); i > 0; --i) l.negatives.push_back(optional_table(depth));
        return l;
    }

    Refinement refinement(int depth) {
        // Short names including the empty one and one a proper prefix of another, so bytewise and
        // prefix ordering both come up.
        static const char* const NAMES[] = {"", "a", "ab", "b", "\xff"};
        Refinement r;
        for (size_t i = pick(3); i > 0; --i)
            r.attributes[NAMES[pick(5)]] = RecordValue{optional_table(depth), chance(50)};
        // Each id is offered once, so the class sets never see a duplicate insertion.
        for (uint32_t id = 1; id <= 3; ++id)
            if (chance(25)) r.required_classes.insert(class_info(id));
        for (uint32_t id = 1; id <= 2; ++id)
            if (chance(20)) r.excluded_classes.insert(class_info(id));
        return r;
    }

    RecordKey key() {
        // The pool includes true next to 1 and str "a" next to bytes "a", pairs that must stay
        // distinct keys.
        switch (pick(9)) {
            case 0:
                return RecordKey::none();
            case 1:
                return RecordKey::of_bool(false);
            case 2:
                return RecordKey::of_bool(true);
            case 3:
                return RecordKey::of_int(0);
            case 4:
                return RecordKey::of_int(1);
            case 5:
                return RecordKey::of_int(-1);
            case 6:
                return RecordKey::of_str("a");
            case 7:
                return RecordKey::of_bytes("a");
            default:
                return RecordKey::of_str("ab");
        }
    }

    ExistsEntry exists_entry(int depth) {
        // The slot ranges over the catch-all positions; the excluded keys form a set, so repeated
        // draws may add fewer than drawn.
        ExistsEntry e{pick(CATCH_ALL_COUNT), optional_table(depth), {}};
        for (size_t i = pick(3); i > 0; --i) e.excluded.insert(key());
        return e;
    }

    RecordLine record_line(int depth) {
        // Starts from top() and then overwrites named entries, at most one catch-all and appends
        // exists entries, leaving the rest as top() made them.
        RecordLine l = RecordLine::top();
        for (size_t i = pick(3); i > 0; --i)
            l.named[key()] = RecordValue{optional_table(depth), chance(50)};
        if (chance(30))
            l.catch_alls[pick(CATCH_ALL_COUNT)] = RecordValue{optional_table(depth), chance(50)};
        for (size_t i = pick(3); i > 0; --i) l.exists.push_back(exists_entry(depth));
        return l;
    }

    // Static so the documented cases can build class records with the same shape.
    static relate::ClassInfo class_info(uint32_t id) {
        relate::ClassInfo c;
        c.own_id = id;
        c.ids = {0, id};
        return c;
    }

private:
    std::mt19937_64 rng_;
    bool canonical_;
    SharedDfa shared_dfa_;
    SharedTable shared_table_;
};

// ---- The laws, per type ----

constexpr int DEPTH = 2;

struct TableTraits {
    using T = DescrTable;
    // Every traits struct gives the four hooks the law test uses: make a random value, compare,
    // test algebraic equality and deep-clone.
    static T make(Gen& g) { return g.table(DEPTH); }
    static Ord cmp(const T& a, const T& b) { return cmp_descr_table(a, b); }
    static bool eq(const T& a, const T& b) { return table_eq(a, b); }
    static T clone(const T& a) { return Deep::table(a); }
};
struct LineTraits {
    using T = DescrLine;
    static T make(Gen& g) { return g.line(slot_kind(g.pick(SLOT_COUNT)), DEPTH); }
    static Ord cmp(const T& a, const T& b) { return cmp_line(a, b); }
    static bool eq(const T& a, const T& b) { return line_eq(a, b); }
    static T clone(const T& a) { return Deep::line(a); }
};
struct AtomTraits {
    using T = DescrAtom;
    static T make(Gen& g) { return g.atom(DEPTH); }
    static Ord cmp(const T& a, const T& b) { return cmp_atom(a, b); }
    static bool eq(const T& a, const T& b) { return atom_eq(a, b); }
    static T clone(const T& a) { return Deep::atom(a); }
};
struct RefinementTraits {
    using T = Refinement;
    static T make(Gen& g) { return g.refinement(DEPTH); }
    static Ord cmp(const T& a, const T& b) { return cmp_refinement(a, b); }
    static bool eq(const T& a, const T& b) {
        // The single-element span form of refinements_eq serves as the equality for one
        // refinement.
        return refinements_eq(std::span<const T>(&a, 1), std::span<const T>(&b, 1));
    }
    static T clone(const T& a) { return Deep::refinement(a); }
};
struct SetLineTraits {
    using T = SetLine;
    static T make(Gen& g) { return g.set_line(DEPTH); }
    static Ord cmp(const T& a, const T& b) { return cmp_set_line(a, b); }
    static bool eq(const T& a, const T& b) { return set_line_eq(a, b); }
    static T clone(const T& a) { return Deep::set_line(a); }
};
struct SeqTraits {
    using T = SeqAutomaton;
    static T make(Gen& g) { return g.seq(DEPTH); }
    static Ord cmp(const T& a, const T& b) { return cmp_seq_automaton(a, b); }
    // Each automaton is wrapped as an atom so atom_eq supplies its equality.
    static bool eq(const T& a, const T& b) { return atom_eq(DescrAtom(a), DescrAtom(b)); }
    static T clone(const T& a) { return Deep::seq(a); }
};
struct RecordLineTraits {
    using T = RecordLine;
    static T make(Gen& g) { return g.record_line(DEPTH); }
    static Ord cmp(const T& a, const T& b) { return cmp_record_line(a, b); }
    static bool eq(const T& a, const T& b) { return record_line_eq(a, b); }
    static T clone(const T& a) { return Deep::record_line(a); }
};
struct ExistsTraits {
    using T = ExistsEntry;
    static T make(Gen& g) { return g.exists_entry(DEPTH); }
    static Ord cmp(const T& a, const T& b) { return cmp_exists_entry(a, b); }
    static bool eq(const T& a, const T& b) {
        // Both entries go into otherwise identical top() lines, so record_line_eq can only tell
        // them apart through the entry.
        RecordLine x = RecordLine::top(), y = RecordLine::top();
        x.exists.push_back(a);
        y.exists.push_back(b);
        return record_line_eq(x, y);
    }
    static T clone(const T& a) { return Deep::exists(a); }
};

// Flips less and greater and keeps equal; cmp(a, b) must equal this applied to cmp(b, a).
Ord reversed(Ord c) { return 0 <=> c; }

template <class Traits>
class DescrOrderLaws : public ::testing::Test {};

using AllTypes = ::testing::Types<TableTraits, LineTraits, AtomTraits, RefinementTraits,
                                  SetLineTraits, SeqTraits, RecordLineTraits, ExistsTraits>;

class TraitNames {
public:
    // The int argument is the type's index in the list, unused here.
    template <class T>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<T, TableTraits>) return "Table";
        if constexpr (std::is_same_v<T, LineTraits>) return "Line";
        if constexpr (std::is_same_v<T, AtomTraits>) return "Atom";
        if constexpr (std::is_same_v<T, RefinementTraits>) return "Refinement";
        if constexpr (std::is_same_v<T, SetLineTraits>) return "SetLine";
        if constexpr (std::is_same_v<T, SeqTraits>) return "SeqAutomaton";
        if constexpr (std::is_same_v<T, RecordLineTraits>) return "RecordLine";
        if constexpr (std::is_same_v<T, ExistsTraits>) return "ExistsEntry";
        return "Unknown";
    }
};

TYPED_TEST_SUITE(DescrOrderLaws, AllTypes, TraitNames);

TYPED_TEST(DescrOrderLaws, TotalOrderMatchingItsEquality) {
    using Tr = TypeParam;
    using T = typename Tr::T;
    // Counts ordered pairs of distinct elements that compare equal; each run's eight clones alone
    // give 16 such pairs, 96 over the six runs, which the final bound must exceed.
    size_t equal_pairs = 0;
    for (bool canonical : {true, false}) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " canonical " << canonical);
            Gen gen(seed, canonical);
            std::vector<T> vals;
            for (int i = 0; i < 40; ++i) vals.push_back(Tr::make(gen));
            // Clones of the first eight values guarantee equal pairs held in different objects and
            // pointers.
            for (int i = 0; i < 8; ++i) vals.push_back(Tr::clone(vals[i]));
            for (const T& a : vals) {
                // Reflexivity, and a deep clone must be equal to both the order and the algebra,
                // so neither may depend on pointer identity.
                ASSERT_EQ(Tr::cmp(a, a), Ord::equal);
                ASSERT_EQ(Tr::cmp(a, Tr::clone(a)), Ord::equal);
                ASSERT_TRUE(Tr::eq(a, Tr::clone(a)));
            }
            for (const T& a : vals) {
                for (const T& b : vals) {
                    Ord c = Tr::cmp(a, b);
                    ASSERT_EQ(c, reversed(Tr::cmp(b, a)));
                    // The type's own == and < must agree with the three-way comparison.
                    ASSERT_EQ(c == 0, a == b);
                    ASSERT_EQ(c < 0, a < b);
                    // Order-equal values must be algebraically equal in both modes; the converse
                    // is checked only in canonical mode, since free mode builds one set in several
                    // representations.
                    if (c == 0) {
                        ASSERT_TRUE(Tr::eq(a, b));
                        if (&a != &b) ++equal_pairs;
                    } else if (canonical) {
                        ASSERT_FALSE(Tr::eq(a, b));
                    }
                    // Transitivity over all triples of the 48 values: a <= b <= m gives a <= m,
                    // and strictly when either step is strict.
                    for (const T& m : vals) {
                        Ord d = Tr::cmp(b, m);
                        if (c <= 0 && d <= 0) {
                            ASSERT_TRUE(Tr::cmp(a, m) <= 0);
                            if (c < 0 || d < 0) {
                                ASSERT_TRUE(Tr::cmp(a, m) < 0);
                            }
                        }
                    }
                }
            }
        }
    }
    // Equal pairs beyond the clones show the pools collide, so the equality laws bite.
    EXPECT_GT(equal_pairs, 6u * 16);
}

// ---- The documented cases ----

DescrLine bool_line(uint8_t mask) { return plain_line(BoolAtom{mask}); }

TEST(DescrOrder, SlotPrefixFirstThenPositiveFirst) {
    DescrSlot one{{bool_line(1)}, false};
    // Lines compare as a sequence, a proper prefix first.
    DescrSlot two{{bool_line(1), bool_line(2)}, false};
    DescrSlot one_negated{{bool_line(1)}, true};
    EXPECT_TRUE(cmp_slot(one, two) < 0);
    EXPECT_TRUE(cmp_slot(one, one_negated) < 0);
    // The single line of one_negated is a prefix of two's lines, so the flag is never reached.
    EXPECT_TRUE(cmp_slot(one_negated, two) < 0) << "the lines decide before the flag";
}

TEST(DescrOrder, TablesComparedSlotBySlotWithOtherObjectsLast) {
    DescrTable none_only, other_only;
    none_only.slot_of_kind(KIND_NONE).lines.push_back(plain_line(PresenceAtom{true}));
    other_only.slot_of_kind(KIND_OTHER).lines.push_back(plain_line(PresenceAtom{true}));
    // The None slot comes first: a table with lines there sorts after one without.
    EXPECT_TRUE(cmp_descr_table(none_only, other_only) > 0);
    // Only the Dict slot's flag is set, with no lines anywhere; it sorts after other_only, so the
    // Dict slot is compared before the Other slot and a set flag after a clear one.
    DescrTable dict_negated;
    dict_negated.slot_of_kind(KIND_DICT).negated = true;
    EXPECT_TRUE(cmp_descr_table(dict_negated, other_only) > 0);
}

TEST(DescrOrder, VariantDecidesBeforeRefinements) {
    DescrLine presence = plain_line(PresenceAtom{true});
    // plain_line yields a line with a refinement at index 0, which is given an attribute here.
    presence.refinements[0].attributes["x"] = RecordValue{nullptr, false};
    presence.negated = true;
    DescrLine boolean{BoolAtom{0}, {}, false};
    // The presence line carries an attribute and a negation, yet still sorts first because
    // presence precedes boolean as a variant.
    EXPECT_TRUE(cmp_line(presence, boolean) < 0);
    DescrLine record = plain_line(RecordAtom{});
    DescrLine set = plain_line(SetAtom{{SetLine::top()}, true});
    // Record sorts after set whatever the lines and flag inside.
    EXPECT_TRUE(cmp_line(record, set) > 0);
}

TEST(DescrOrder, LineComparesAtomThenRefinementsThenFlag) {
    DescrLine a = bool_line(1);
    DescrLine b = bool_line(1);
    b.refinements.push_back(Refinement{});
    DescrLine c = bool_line(1);
    c.negated = true;
    // Both start from bool_line(1); b has one more refinement, so a's list is a proper prefix.
    EXPECT_TRUE(cmp_line(a, b) < 0);  // a prefix of refinements
    EXPECT_TRUE(cmp_line(a, c) < 0);
    // Refinements decide before the negation flag.
    EXPECT_TRUE(cmp_line(b, c) > 0);
    // The atom decides first: mask 1 before mask 2, despite c's flag.
    EXPECT_TRUE(cmp_line(c, bool_line(2)) < 0);
}

TEST(DescrOrder, IntegerAtomsByRepresentationAndEqualBySet) {
    // (unbounded, 5] sorts before [0, 5]: an absent lower bound first.
    DescrLine below = plain_line(IntSet{1, {ivs({Interval{std::nullopt, 5}})}});
    DescrLine from0 = plain_line(IntSet{1, {ivs({Interval{0, 5}})}});
    EXPECT_TRUE(cmp_line(below, from0) < 0);
    // The even integers over modulus 2 and over modulus 4.
    DescrAtom even2 = IntSet{2, {ivs({ALL}), ivs({})}};
    // Residues 0 and 2 hold every integer and 1 and 3 none: the same even integers as even2.
    DescrAtom even4 = IntSet{4, {ivs({ALL}), ivs({}), ivs({ALL}), ivs({})}};
    EXPECT_TRUE(atom_eq(even2, even4));
    // Same set, different representation: the algebra calls them equal while the order and == do
    // not.
    EXPECT_TRUE(cmp_atom(even2, even4) < 0);
    EXPECT_FALSE(even2 == even4);
    // The residues swapped give the odd integers, a different set.
    EXPECT_FALSE(atom_eq(even2, DescrAtom(IntSet{2, {ivs({}), ivs({ALL})}})));
}

TEST(DescrOrder, FloatZerosAreOneValueToEqualityButTwoToTheOrder) {
    DescrLine neg = plain_line(FloatIntervalList{{closed(-0.0, 1.0)}, 0});
    DescrLine pos = plain_line(FloatIntervalList{{closed(0.0, 1.0)}, 0});
    EXPECT_TRUE(line_eq(neg, pos));
    EXPECT_TRUE(cmp_line(neg, pos) < 0);
    // A NaN lower bound with the sign bit clear sorts after every finite lower bound.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The order of a NaN bound depends on its sign bit, so the case checks that this NaN has it
    // clear.
    ASSERT_FALSE(std::signbit(nan));
    DescrLine nan_low = plain_line(FloatIntervalList{{closed(nan, INF)}, 0});
    DescrLine inf_low = plain_line(FloatIntervalList{{closed(INF, INF)}, 0});
    EXPECT_TRUE(cmp_line(nan_low, inf_low) > 0);
    // A NaN bound still equals its deep copy, although NaN compares unequal to itself as a double.
    EXPECT_TRUE(line_eq(nan_low, Deep::line(nan_low)));
    DescrLine nan_member = plain_line(FloatIntervalList{{closed(-0.0, 1.0)}, 1});
    // The nan flag set adds NaN to the set, so the zeros alone do not make these equal.
    EXPECT_FALSE(line_eq(neg, nan_member));
}

TEST(DescrOrder, TextAtomsCompareRepresentations) {
    DescrAtom a = letter_a_dfa(false);
    DescrAtom renumbered = letter_a_dfa(true);
    EXPECT_FALSE(atom_eq(a, renumbered));
    // Unlike integers, text equality and order both go by the automaton arrays, so two numberings
    // of one language differ under each.
    EXPECT_TRUE(cmp_atom(a, renumbered) != 0);
    EXPECT_TRUE(atom_eq(a, DescrAtom(letter_a_dfa(false))));
    EXPECT_TRUE(cmp_atom(a, DescrAtom(letter_a_dfa(false))) == 0);
}

TEST(DescrOrder, SeparatelyBuiltTablesAreEqual) {
    auto build = [] {
        DescrTable t;
        DescrTable element;
        element.slot_of_kind(KIND_INT).lines.push_back(plain_line(IntSet{1, {ivs({ALL})}}));
        SeqAutomaton seq;
        // State 0 sends elements matching the int table to itself and, through an absent label,
        // anything else to state 1, which has no transitions; only state 0 accepts.
        seq.states = {{SeqTransition{share_table(std::move(element)), 0}, {nullptr, 1}}, {}};
        seq.accept = {1, 0};
        t.slot_of_kind(KIND_LIST).lines.push_back(plain_line(std::move(seq)));
        t.slot_of_kind(KIND_STR).lines.push_back(plain_line(letter_a_dfa(false)));
        return t;
    };
    DescrTable a = build(), b = build();
    EXPECT_TRUE(cmp_descr_table(a, b) == 0);
    EXPECT_TRUE(table_eq(a, b));
    EXPECT_TRUE(table_eq(DescrTable{}, DescrTable{}));
    // Tables shared separately from separate builds compare by content.
    EXPECT_TRUE(table_eq(share_table(build()), share_table(build())));
}

TEST(DescrOrder, OptionalTablesAbsentFirst) {
    SharedTable empty = empty_shared_table();
    // An absent table sorts before any present one, even the empty table.
    EXPECT_TRUE(cmp_optional_table(nullptr, empty) < 0);
    EXPECT_TRUE(cmp_optional_table(nullptr, nullptr) == 0);
    EXPECT_TRUE(table_eq(OptionalTable(), OptionalTable()));
    // Absent and present-but-empty are different to the algebra as well.
    EXPECT_FALSE(table_eq(OptionalTable(), empty));
    EXPECT_TRUE(table_eq(empty, share_table(DescrTable{})));
}

TEST(DescrOrder, SetLinesPositiveThenNegatives) {
    SharedTable e = empty_shared_table();
    SetLine top = SetLine::top();
    SetLine bounded{e, {}};
    SetLine excluding{nullptr, {e}};
    SetLine excluding_any{nullptr, {nullptr}};
    // The chain puts an absent positive before a present one, then compares negatives as a
    // sequence, a proper prefix first and an absent negative before an empty table.
    EXPECT_TRUE(cmp_set_line(top, excluding_any) < 0);
    EXPECT_TRUE(cmp_set_line(excluding_any, excluding) < 0);
    EXPECT_TRUE(cmp_set_line(excluding, bounded) < 0);
    EXPECT_FALSE(set_line_eq(excluding, excluding_any));
    EXPECT_TRUE(set_line_eq(excluding, SetLine{nullptr, {share_table(DescrTable{})}}));
    // Same lines: the positive set atom sorts before the negated one.
    EXPECT_TRUE(cmp_atom(SetAtom{{top}, false}, SetAtom{{top}, true}) < 0);
}

TEST(DescrOrder, SeqAutomatonStatesThenAccept) {
    SeqAutomaton a = SeqAutomaton::full();
    SeqAutomaton labelled = a;
    // The first transition of full() gets an empty table in place of its absent label.
    labelled.states[0][0].label = empty_shared_table();
    SeqAutomaton rejecting = a;
    rejecting.accept[0] = 0;
    SeqAutomaton retarget = a;
    retarget.states[0][0].target = 1;
    EXPECT_TRUE(cmp_seq_automaton(a, labelled) < 0);  // the else label first
    // The accept flags are compared after the states; a clear flag sorts first.
    EXPECT_TRUE(cmp_seq_automaton(a, rejecting) > 0);
    // Same absent label, so the target decides: 0 before 1.
    EXPECT_TRUE(cmp_seq_automaton(a, retarget) < 0);
    EXPECT_TRUE(cmp_seq_automaton(retarget, labelled) < 0) << "the label decides before the target";
    EXPECT_FALSE(atom_eq(DescrAtom(a), DescrAtom(rejecting)));
}

TEST(DescrOrder, RecordLineNamedThenCatchAllsThenExists) {
    RecordLine plain = RecordLine::top();
    RecordLine named = RecordLine::top();
    named.named[RecordKey::none()] = RecordValue{nullptr, true};
    RecordLine narrow_catch_all = RecordLine::top();
    narrow_catch_all.catch_alls[0] = RecordValue{empty_shared_table(), false};
    // No named key first, whatever the catch-alls.
    EXPECT_TRUE(cmp_record_line(narrow_catch_all, named) < 0);
    EXPECT_TRUE(cmp_record_line(plain, narrow_catch_all) < 0);
    RecordLine one_exists = RecordLine::top();
    // Slot 4 here, then slot 0 appended below: two_exists still sorts after, because one_exists is
    // its proper prefix.
    one_exists.exists.push_back(ExistsEntry{4, nullptr, {}});
    RecordLine two_exists = one_exists;
    two_exists.exists.push_back(ExistsEntry{0, nullptr, {}});
    EXPECT_TRUE(cmp_record_line(one_exists, two_exists) < 0);
    EXPECT_TRUE(cmp_record_line(plain, one_exists) < 0);
    // Named entries: the key, then the table, then the flag.
    RecordLine required = RecordLine::top();
    required.named[RecordKey::none()] = RecordValue{nullptr, false};
    // Same None key and absent table: the flag decides, false before true.
    EXPECT_TRUE(cmp_record_line(required, named) < 0);
    RecordLine keyed_true = RecordLine::top();
    keyed_true.named[RecordKey::of_bool(true)] = RecordValue{nullptr, false};
    // Key None sorts before key true.
    EXPECT_TRUE(cmp_record_line(named, keyed_true) < 0);
}

TEST(DescrOrder, ExistsEntrySlotThenTableThenExcluded) {
    ExistsEntry base{2, nullptr, {}};
    ExistsEntry with_table{2, empty_shared_table(), {}};
    ExistsEntry excluding{2, nullptr, {RecordKey::of_int(3)}};
    ExistsEntry later_slot{3, nullptr, {}};
    // Same slot and absent table in both; the empty exclusion set sorts first.
    EXPECT_TRUE(cmp_exists_entry(base, excluding) < 0);
    // Table before excluded keys: the absent table wins, whatever is excluded.
    EXPECT_TRUE(cmp_exists_entry(excluding, with_table) < 0);
    // The slot decides before everything else.
    EXPECT_TRUE(cmp_exists_entry(with_table, later_slot) < 0);
    ExistsEntry excluding_more{2, nullptr, {RecordKey::of_int(3), RecordKey::of_int(4)}};
    // The key sets compare as sequences, a proper prefix first.
    EXPECT_TRUE(cmp_exists_entry(excluding, excluding_more) < 0);
}

TEST(DescrOrder, RecordKeySetsKeepTwinsAndKindsApart) {
    EXPECT_FALSE(record_key_set_eq({RecordKey::of_bool(true)}, {RecordKey::of_int(1)}));
    EXPECT_FALSE(record_key_set_eq({RecordKey::of_str("a")}, {RecordKey::of_bytes("a")}));
    // Insertion order does not matter; only membership does.
    EXPECT_TRUE(record_key_set_eq({RecordKey::of_str("a"), RecordKey::none()},
                                  {RecordKey::none(), RecordKey::of_str("a")}));
    RecordLine a = RecordLine::top(), b = RecordLine::top();
    a.named[RecordKey::of_bool(true)] = RecordValue{nullptr, false};
    b.named[RecordKey::of_int(1)] = RecordValue{nullptr, false};
    // Named keys true and 1 stay apart inside record lines too.
    EXPECT_FALSE(record_line_eq(a, b));
}

TEST(DescrOrder, RefinementsAttributesThenRequiredThenExcluded) {
    Refinement empty;
    Refinement one_class;
    one_class.required_classes.insert(Gen::class_info(1));
    Refinement two_classes = one_class;
    two_classes.required_classes.insert(Gen::class_info(2));
    Refinement excluded;
    excluded.excluded_classes.insert(Gen::class_info(1));
    Refinement attribute;
    attribute.attributes["a"] = RecordValue{nullptr, true};
    // An empty refinement sorts before one with anything in any of its three parts.
    EXPECT_TRUE(lt_refinement(empty, one_class));
    EXPECT_TRUE(lt_refinement(empty, excluded));
    EXPECT_TRUE(lt_refinement(empty, attribute));
    EXPECT_FALSE(lt_refinement(empty, empty));
    EXPECT_TRUE(lt_refinement(one_class, two_classes));  // a prefix first
    // The exclusion set is never reached: one_class has a required class and excluded has none.
    EXPECT_TRUE(lt_refinement(excluded, one_class));     // required classes decide first
    // An attribute decides before any class set, so two required classes still sort first.
    EXPECT_TRUE(lt_refinement(two_classes, attribute));  // attributes decide first
    // Names bytewise, a proper prefix first, then the table, then the flag.
    Refinement ab, b, a_required, a_table;
    ab.attributes["ab"] = RecordValue{nullptr, true};
    b.attributes["b"] = RecordValue{nullptr, true};
    a_required.attributes["a"] = RecordValue{nullptr, false};
    a_table.attributes["a"] = RecordValue{empty_shared_table(), false};
    // Name "a" is a proper prefix of "ab", and "ab" precedes "b" bytewise.
    EXPECT_TRUE(lt_refinement(attribute, ab));
    EXPECT_TRUE(lt_refinement(ab, b));
    // Same name and absent table: false before true; then an absent table before the empty one.
    EXPECT_TRUE(lt_refinement(a_required, attribute));
    EXPECT_TRUE(lt_refinement(attribute, a_table));
    // The flag alone makes the attribute maps unequal.
    EXPECT_FALSE(attribute_map_eq(attribute.attributes, a_required.attributes));
}

TEST(DescrOrder, EqualitiesAnswerFalseForDifferentShapes) {
    DescrLine line = bool_line(3);
    // Lists of different lengths are unequal even when one is a repetition of the other.
    EXPECT_FALSE(lines_eq(std::vector<DescrLine>{line}, std::vector<DescrLine>{line, line}));
    EXPECT_FALSE(refinements_eq(std::vector<Refinement>(1), std::vector<Refinement>(2)));
    EXPECT_FALSE(atom_eq(DescrAtom(PresenceAtom{false}), DescrAtom(BoolAtom{0})));
    EXPECT_FALSE(atom_eq(DescrAtom(SetAtom{{}, false}), DescrAtom(SetAtom{{}, true})));
    EXPECT_FALSE(atom_eq(DescrAtom(RecordAtom{{RecordLine::top()}, false}),
                         DescrAtom(RecordAtom{{}, false})));
    DescrTable a, b;
    // A negated flag on an empty slot is enough to tell two tables apart.
    b.slot_of_kind(KIND_OTHER).negated = true;
    EXPECT_FALSE(table_eq(a, b));
    SeqAutomaton one = SeqAutomaton::full();
    SeqAutomaton padded = one;
    // An appended state with no transitions changes the automaton for the algebra, with accept
    // flags untouched.
    padded.states.push_back({});
    EXPECT_FALSE(atom_eq(DescrAtom(one), DescrAtom(padded)));
}

}  // namespace
