// Descriptor value types: slots and kinds, record keys and their twins, class sets, sequence
// automata, plain lines and the shared empty table.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/descr/order.h"
#include "core/descr/table.h"

namespace kestrune::descr {
// Readable keys in failure messages.
void PrintTo(const RecordKey& key, std::ostream* os) {
    // gtest finds this PrintTo by argument-dependent lookup, since it sits in the key's own
    // namespace. The switch returns from each of the four variants. Str and bytes keys share the
    // byte_string variant and are told apart only by kind_code.
    switch (key.variant()) {
        case RecordKey::Variant::none:
            *os << "None";
            return;
        case RecordKey::Variant::boolean:
            *os << (key.bool_value() ? "True" : "False");
            return;
        case RecordKey::Variant::integer:
            *os << key.int_value();
            return;
        // The "str:" or "bytes:" prefix makes a str key and a bytes key with equal bytes, which
        // are different keys, read differently in failure messages.
        case RecordKey::Variant::byte_string:
            *os << (key.kind_code() == KIND_STR ? "str" : "bytes") << ":"
                << ::testing::PrintToString(std::string(key.bytes()));
            return;
    }
}
}  // namespace kestrune::descr

using namespace kestrune;
using namespace kestrune::descr;

namespace {

TEST(DescrKinds, SlotsAndKindCodesRoundTrip) {
    // slot_kind and kind_slot must be inverses for every slot index below SLOT_COUNT.
    for (size_t slot = 0; slot < SLOT_COUNT; ++slot) EXPECT_EQ(kind_slot(slot_kind(slot)), slot);
    EXPECT_EQ(slot_kind(OTHER_SLOT), KIND_OTHER);
    EXPECT_EQ(kind_slot(KIND_OTHER), OTHER_SLOT);
    // kind_atom picks the atom family that describes each kind. None and other objects are
    // described by presence only, bytes by a text automaton, tuples by a sequence automaton,
    // frozensets by set atoms and dicts by record atoms.
    EXPECT_EQ(kind_atom(KIND_OTHER), AtomKind::presence);
    EXPECT_EQ(kind_atom(KIND_NONE), AtomKind::presence);
    EXPECT_EQ(kind_atom(KIND_BYTES), AtomKind::text);
    EXPECT_EQ(kind_atom(KIND_TUPLE), AtomKind::sequence);
    EXPECT_EQ(kind_atom(KIND_FROZENSET), AtomKind::set);
    EXPECT_EQ(kind_atom(KIND_DICT), AtomKind::record);
}

TEST(DescrKinds, CodeElevenIsNotTheOtherObjectsSlot) {
    // Code 11 is rejected with InternalFault by kind_slot, kind_atom and slot_of_kind alike. This
    // shows KIND_OTHER is a different code, even though it maps to the last slot.
    EXPECT_THROW(kind_slot(11), InternalFault);
    EXPECT_THROW(kind_atom(11), InternalFault);
    DescrTable t;
    EXPECT_THROW(t.slot_of_kind(11), InternalFault);
    // slot_of_kind returns a reference into slots, so a flag set through it is seen at
    // slots[OTHER_SLOT].
    t.slot_of_kind(KIND_OTHER).negated = true;
    EXPECT_TRUE(t.slots[OTHER_SLOT].negated);
}

TEST(DescrKinds, AtomVariantNumbersAreTheirOrder) {
    // These expectations pin the AtomKind of each alternative in declaration order: presence,
    // boolean, integer, floating, text, sequence, set, record.
    EXPECT_EQ(DescrAtom(PresenceAtom{}).kind(), AtomKind::presence);
    EXPECT_EQ(DescrAtom(BoolAtom{}).kind(), AtomKind::boolean);
    EXPECT_EQ(DescrAtom(IntSet{}).kind(), AtomKind::integer);
    EXPECT_EQ(DescrAtom(FloatIntervalList{}).kind(), AtomKind::floating);
    EXPECT_EQ(DescrAtom(SharedDfa{}).kind(), AtomKind::text);
    EXPECT_EQ(DescrAtom(SeqAutomaton{}).kind(), AtomKind::sequence);
    EXPECT_EQ(DescrAtom(SetAtom{}).kind(), AtomKind::set);
    EXPECT_EQ(DescrAtom(RecordAtom{}).kind(), AtomKind::record);
}

TEST(DescrTable, DefaultTableIsTwelvePositiveEmptySlots) {
    DescrTable t;
    // A slot with no lines that is not negated admits nothing, so a default table describes the
    // empty set.
    for (const DescrSlot& s : t.slots) {
        EXPECT_TRUE(s.lines.empty());
        EXPECT_FALSE(s.negated);
    }
}

TEST(DescrTable, PlainLineHoldsOneEmptyRefinement) {
    // plain_line adds a single refinement that is_true, with no negation, so the line admits
    // exactly the atom's values.
    DescrLine line = plain_line(BoolAtom{BOOL_BOTH});
    ASSERT_EQ(line.refinements.size(), 1u);
    EXPECT_TRUE(line.refinements[0].is_true());
    EXPECT_FALSE(line.negated);
    EXPECT_EQ(std::get<BoolAtom>(line.atom).mask, BOOL_BOTH);
}

TEST(DescrTable, CopiesShareNestedTablesAndAutomata) {
    // Copying a DescrTable copies the shared handles, not what they point at. Each use count rises
    // by exactly one, and the copy's atoms point at the same table and automaton.
    SharedTable inner = share_table(DescrTable{});
    auto dfa = std::make_shared<const Dfa>();
    DescrTable t;
    t.slot_of_kind(KIND_LIST).lines.push_back(
        plain_line(SeqAutomaton{{{SeqTransition{inner, 0}}}, {1}}));
    t.slot_of_kind(KIND_STR).lines.push_back(plain_line(SharedDfa(dfa)));
    // The counts are taken after both lines are stored, so the later comparison isolates the
    // references the copy itself adds.
    long inner_refs = inner.use_count();
    long dfa_refs = dfa.use_count();
    DescrTable copy = t;
    EXPECT_EQ(inner.use_count(), inner_refs + 1);
    EXPECT_EQ(dfa.use_count(), dfa_refs + 1);
    const auto& seq = std::get<SeqAutomaton>(copy.slot_of_kind(KIND_LIST).lines[0].atom);
    EXPECT_EQ(seq.states[0][0].label, inner);
    EXPECT_EQ(std::get<SharedDfa>(copy.slot_of_kind(KIND_STR).lines[0].atom), dfa);
}

TEST(DescrTable, EmptySharedTableIsOneTableForEveryThread) {
    // Every call returns the same pointer, and its table equals a default one. Each thread writes
    // its own element of seen, and join orders those writes before the checks.
    SharedTable here = empty_shared_table();
    EXPECT_EQ(empty_shared_table(), here);
    EXPECT_TRUE(table_eq(*here, DescrTable{}));
    std::vector<const DescrTable*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = empty_shared_table().get(); });
    for (std::thread& t : threads) t.join();
    for (const DescrTable* p : seen) EXPECT_EQ(p, here.get());
}

// ---- Sequence automata ----

TEST(SeqAutomaton, StatesPastTheVectorsHaveNoTransitionsAndDoNotAccept) {
    // states holds one entry while accept holds three, and state_count is 3 here.
    SeqAutomaton a;
    // A null label marks an else transition.
    a.states = {{SeqTransition{nullptr, 2}}};
    a.accept = {0, 0, 1};
    EXPECT_EQ(a.state_count(), 3u);
    EXPECT_EQ(a.transitions(0).size(), 1u);
    EXPECT_TRUE(a.transitions(0)[0].is_else());
    EXPECT_TRUE(a.transitions(1).empty());
    EXPECT_TRUE(a.transitions(9).empty());
    EXPECT_TRUE(a.accepts(2));
    EXPECT_FALSE(a.accepts(0));
    // State 3 lies past both vectors, yet accepts() answers false rather than failing.
    // transitions(9) likewise yields an empty range.
    EXPECT_FALSE(a.accepts(3));
}

TEST(SeqAutomaton, FullIsOneAcceptingStateWithAnElseLoop) {
    // full() admits every sequence. Its else edge consumes any item and returns to the single
    // accepting state.
    SeqAutomaton full = SeqAutomaton::full();
    ASSERT_EQ(full.state_count(), 1u);
    ASSERT_EQ(full.transitions(0).size(), 1u);
    EXPECT_TRUE(full.transitions(0)[0].is_else());
    EXPECT_EQ(full.transitions(0)[0].target, 0u);
    EXPECT_TRUE(full.accepts(0));
}

// ---- Record keys ----

struct KeyCase {
    // name labels each instantiated case. twin is the other key a dict treats as the same key, or
    // nullopt when there is none.
    const char* name;
    RecordKey key;
    uint8_t kind;
    std::optional<RecordKey> twin;
};

class RecordKeyKinds : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RecordKeyKinds, KindCodeAndTwin) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(c.key.kind_code(), c.kind);
    // Twins come in pairs, False with 0 and True with 1. same_dict_key holds in both directions,
    // yet the keys still compare unequal, and twin() of the twin gives back the original key.
    EXPECT_EQ(c.key.twin(), c.twin);
    if (c.twin) {
        EXPECT_TRUE(c.key.same_dict_key(*c.twin));
        EXPECT_TRUE(c.twin->same_dict_key(c.key));
        EXPECT_NE(c.key, *c.twin);
        EXPECT_EQ(c.twin->twin(), c.key);
    }
    EXPECT_TRUE(c.key.same_dict_key(c.key));
}

// The last argument names each instance after KeyCase::name instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Keys, RecordKeyKinds,
    ::testing::Values(KeyCase{"None", RecordKey::none(), KIND_NONE, std::nullopt},
                      KeyCase{"False", RecordKey::of_bool(false), KIND_BOOL, RecordKey::of_int(0)},
                      KeyCase{"True", RecordKey::of_bool(true), KIND_BOOL, RecordKey::of_int(1)},
                      KeyCase{"Zero", RecordKey::of_int(0), KIND_INT, RecordKey::of_bool(false)},
                      KeyCase{"One", RecordKey::of_int(1), KIND_INT, RecordKey::of_bool(true)},
                      KeyCase{"Two", RecordKey::of_int(2), KIND_INT, std::nullopt},
                      KeyCase{"MinusOne", RecordKey::of_int(-1), KIND_INT, std::nullopt},
                      KeyCase{"Str", RecordKey::of_str("1"), KIND_STR, std::nullopt},
                      KeyCase{"Bytes", RecordKey::of_bytes("\x01"), KIND_BYTES, std::nullopt}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(RecordKey, NoOtherPairIsOneDictKey) {
    // Across variants only twins match. True and 0, 2 and True, str "a" and bytes "a", and None
    // and 0 are all distinct dict keys.
    EXPECT_FALSE(RecordKey::of_bool(true).same_dict_key(RecordKey::of_int(0)));
    EXPECT_FALSE(RecordKey::of_int(2).same_dict_key(RecordKey::of_bool(true)));
    EXPECT_FALSE(RecordKey::of_str("a").same_dict_key(RecordKey::of_bytes("a")));
    EXPECT_FALSE(RecordKey::none().same_dict_key(RecordKey::of_int(0)));
}

// Keys listed in ascending order: each sorts before every later one.
TEST(RecordKey, OrderIsVariantThenPayload) {
    // Keys are ordered by variant first: none, then bool, int and byte strings. Str and bytes
    // share one variant, so the bytes decide first and the kind only breaks ties. The two-byte
    // "a\0" therefore falls between "a" and "ab", and str "a" sorts before bytes "a".
    const std::vector<RecordKey> ascending = {
        RecordKey::none(),
        RecordKey::of_bool(false),
        RecordKey::of_bool(true),
        RecordKey::of_int(INT64_MIN),
        RecordKey::of_int(-1),
        RecordKey::of_int(0),
        RecordKey::of_int(INT64_MAX),
        RecordKey::of_str(""),
        RecordKey::of_bytes(""),
        RecordKey::of_str("a"),
        RecordKey::of_bytes("a"),
        RecordKey::of_str(std::string_view("a\0", 2)),
        RecordKey::of_str("ab"),
        RecordKey::of_bytes("b"),
        RecordKey::of_str("\x7f"),
        RecordKey::of_str("\xc3\xa9"),  // bytes compare unsigned: 0xc3 after 0x7f
        RecordKey::of_bytes("\xff"),
    };
    // Every ordered pair is compared, including each key with itself. This checks equality and
    // antisymmetry as well as ascending order, and i <=> j supplies the expected strong_ordering.
    for (size_t i = 0; i < ascending.size(); ++i)
        for (size_t j = 0; j < ascending.size(); ++j)
            EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j) << i << " vs " << j;
}

TEST(RecordKey, SetKeepsTwinsApart) {
    // The repeated of_int(1) collapses but its bool twin stays separate, giving size 2. True comes
    // first because the bool variant precedes int.
    RecordKeySet keys{RecordKey::of_int(1), RecordKey::of_bool(true), RecordKey::of_int(1)};
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(*keys.begin(), RecordKey::of_bool(true));
}

TEST(RecordLine, TopHasEveryCatchAllOptionalAndAbsent) {
    // top() names no keys and demands none. Each catch-all is null and optional, and a null
    // OptionalTable admits any value, so top admits every dict.
    RecordLine top = RecordLine::top();
    EXPECT_TRUE(top.exists.empty());
    EXPECT_TRUE(top.named.empty());
    for (const RecordValue& v : top.catch_alls) {
        EXPECT_EQ(v.table, nullptr);
        EXPECT_TRUE(v.optional);
    }
    // CATCH_ALL_KINDS lists key kinds by catch-all position. Positions 6, 7 and 8 hold tuple,
    // frozenset and other objects, matching key_slot in the universe evaluator.
    EXPECT_EQ(CATCH_ALL_KINDS[6], KIND_TUPLE);
    EXPECT_EQ(CATCH_ALL_KINDS[7], KIND_FROZENSET);
    EXPECT_EQ(CATCH_ALL_KINDS[8], KIND_OTHER);
}

// ---- Class sets ----

relate::ClassInfo cls(uint32_t id, std::vector<uint32_t> ancestors = {}) {
    // The ids hold the given ancestors plus the class itself, sorted, and has_ancestor queries
    // them.
    relate::ClassInfo info;
    info.own_id = id;
    info.ids = std::move(ancestors);
    info.ids.push_back(id);
    std::sort(info.ids.begin(), info.ids.end());
    return info;
}

TEST(ClassSet, KeepsOneClassPerIdInAscendingOrder) {
    ClassSet s;
    // insert returns true only for a new own_id.
    EXPECT_TRUE(s.insert(cls(7, {0})));
    EXPECT_TRUE(s.insert(cls(2)));
    EXPECT_TRUE(s.insert(cls(5)));
    // The second record for id 5 is refused, as find(5)->has_ancestor(9) being false confirms.
    EXPECT_FALSE(s.insert(cls(5, {9})));  // the first record of an id stays
    std::vector<uint32_t> ids;
    // Iteration follows ascending own_id, not insertion order.
    for (const relate::ClassInfo& c : s) ids.push_back(c.own_id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 5, 7}));
    ASSERT_NE(s.find(5), nullptr);
    EXPECT_FALSE(s.find(5)->has_ancestor(9));
    EXPECT_TRUE(s.find(7)->has_ancestor(0));
    EXPECT_EQ(s.find(6), nullptr);
    EXPECT_FALSE(s.contains(8));
    // erase reports whether anything was removed, so erasing 5 a second time returns false.
    EXPECT_TRUE(s.erase(5));
    EXPECT_FALSE(s.erase(5));
    EXPECT_FALSE(s.contains(5));
    EXPECT_EQ(s.size(), 2u);
}

TEST(ClassSet, EqualityAndOrderLookAtIdsOnly) {
    // a and b carry different ancestors, but equality and <=> compare own ids only.
    ClassSet a, b, c;
    a.insert(cls(1, {0}));
    a.insert(cls(3));
    b.insert(cls(3, {2}));
    b.insert(cls(1));
    EXPECT_TRUE(class_set_eq(a, b));
    EXPECT_EQ(a <=> b, std::strong_ordering::equal);
    c.insert(cls(1));
    // Order is lexicographic over ascending ids. {1} precedes {1, 3} as a proper prefix, {1, 3}
    // precedes {2} on the first id, and the empty set precedes any other.
    EXPECT_LT(c, a);  // a proper prefix first
    ClassSet d;
    d.insert(cls(2));
    EXPECT_LT(a, d);  // 1 < 2 decides before the length
    EXPECT_LT(ClassSet{}, c);
}

}  // namespace
