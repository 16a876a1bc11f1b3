// Record lines case by case: key lookups and twins, the meet of line unions and of record atoms,
// negation, emptiness of a line (dicts that can be built), the normal form, where each spends the
// budget, and give-ups on long unions and many demands.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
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

RecordKey S(std::string_view text) { return RecordKey::of_str(text); }
RecordKey I(int64_t value) { return RecordKey::of_int(value); }
const RecordKey NONE = RecordKey::none();
const RecordKey FALSE_KEY = RecordKey::of_bool(false);
const RecordKey TRUE_KEY = RecordKey::of_bool(true);

// Each call builds and shares a fresh table, so two calls with the same values give tables equal
// by content but built apart. The redundant-key cases rely on this.
SharedTable ints(std::vector<int64_t> values) {
    std::vector<UValue> vs;
    for (int64_t v : values) vs.push_back(of_int(v));
    return share_table(table_of_values(vs));
}

// Builds a line from the top line.
struct Line {
    // Every builder call edits l in place and returns *this so calls chain; a Line converts to
    // RecordLine by copying l.
    RecordLine l = RecordLine::top();

    // insert_or_assign means naming the same key twice keeps the last table and flag.
    Line& key(RecordKey k, OptionalTable t, bool optional) {
        l.named.insert_or_assign(std::move(k), RecordValue{std::move(t), optional});
        return *this;
    }
    // The flag is always set to optional here; a case that needs a catch-all with another flag
    // writes it afterwards, as RedundantKeys does.
    Line& catch_all(size_t slot, OptionalTable t) {
        l.catch_alls[slot] = RecordValue{std::move(t), true};
        return *this;
    }
    // Re-sorts exists with cmp_exists_entry after every push, so a built line holds its demands in
    // that order whatever order demand is called in; the sort is stable, so entries that compare
    // equal keep their call order.
    Line& demand(size_t slot, OptionalTable t, RecordKeySet excluded = {}) {
        l.exists.push_back(ExistsEntry{slot, std::move(t), std::move(excluded)});
        std::ranges::stable_sort(l.exists, [](const ExistsEntry& a, const ExistsEntry& b) {
            return cmp_exists_entry(a, b) < 0;
        });
        return *this;
    }
    operator RecordLine() const { return l; }
};

// The integers among -1..3 the optional table admits.
std::vector<int64_t> ints_in(const OptionalTable& t) {
    std::vector<int64_t> out;
    for (int64_t i = -1; i <= 3; ++i)
        if (in_optional(t, of_int(i))) out.push_back(i);
    return out;
}

// --- Key lookups --------------------------------------------------------------------------------

struct KindSlotCase {
    const char* name;
    uint8_t kind;
    std::optional<size_t> slot;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const KindSlotCase& c, std::ostream* os) { *os << c.name; }

class RecordKindSlot : public ::testing::TestWithParam<KindSlotCase> {};

TEST_P(RecordKindSlot, AnswersTheCatchAllOfTheKindsSlot) {
    const KindSlotCase& c = GetParam();
    RecordLine line = RecordLine::top();
    // Each slot s gets a table holding just s, so the value returned for a kind can be matched to
    // its slot by table identity.
    for (size_t s = 0; s < CATCH_ALL_COUNT; ++s) line.catch_alls[s].table = ints({int64_t(s)});
    RecordValue v = record_kind_slot(line, c.kind);
    EXPECT_EQ(record_catch_all_slot(c.kind), c.slot);
    // The lookup reports an optional value for kinds with a slot and for kinds without one alike.
    EXPECT_TRUE(v.optional);
    if (c.slot) {
        EXPECT_EQ(v.table, line.catch_alls[*c.slot].table);
    } else {
        // No value under such a key, which may be missing: never slot 8's catch-all.
        EXPECT_EQ(v.table, empty_shared_table());
    }
}

// Codes for none through frozenset map to slots 0..7 in order; list, set, dict, other objects and
// the code 11 get no slot and the empty table.
INSTANTIATE_TEST_SUITE_P(
    Codes, RecordKindSlot,
    ::testing::Values(KindSlotCase{"none", KIND_NONE, 0}, KindSlotCase{"bool", KIND_BOOL, 1},
                      KindSlotCase{"int", KIND_INT, 2}, KindSlotCase{"float", KIND_FLOAT, 3},
                      KindSlotCase{"str", KIND_STR, 4}, KindSlotCase{"bytes", KIND_BYTES, 5},
                      KindSlotCase{"tuple", KIND_TUPLE, 6},
                      KindSlotCase{"frozenset", KIND_FROZENSET, 7},
                      KindSlotCase{"list", KIND_LIST, std::nullopt},
                      KindSlotCase{"set", KIND_SET, std::nullopt},
                      KindSlotCase{"dict", KIND_DICT, std::nullopt},
                      KindSlotCase{"other_objects", KIND_OTHER, std::nullopt},
                      KindSlotCase{"past_dict", 11, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A named key wins over the catch-all of its kind; keys not named fall to their kind's slot: "q"
// to slot 4, false to slot 1, and int 1 to slot 2 even though true is named.
TEST(RecordValueForKey, NamedKeyElseItsKindsCatchAllTwinsApart) {
    SharedTable named_true = ints({7}), bools = ints({8}), all_ints = ints({9}), strs = ints({10});
    RecordLine line = Line()
                          .key(TRUE_KEY, named_true, false)
                          .catch_all(1, bools)
                          .catch_all(2, all_ints)
                          .catch_all(4, strs);
    EXPECT_EQ(record_value_for_key(line, S("q")).table, strs);
    EXPECT_EQ(record_value_for_key(line, TRUE_KEY).table, named_true);
    // The named key's own flag comes back too: true was named as required.
    EXPECT_FALSE(record_value_for_key(line, TRUE_KEY).optional);
    // The int key 1 is the twin of true, but a different key here.
    EXPECT_EQ(record_value_for_key(line, I(1)).table, all_ints);
    EXPECT_EQ(record_value_for_key(line, FALSE_KEY).table, bools);
}

// A key value and a str catch-all value, and whether the key should then count as redundant.
struct RedundantCase {
    const char* name;
    RecordValue key;
    RecordValue catch_all;
    bool redundant;
};

void PrintTo(const RedundantCase& c, std::ostream* os) { *os << c.name; }

class RedundantKeys : public ::testing::TestWithParam<RedundantCase> {};

// Key "a" is weighed against the str catch-all in slot 4, while "b" carries a table no case puts
// in that slot, so dropping must always spare it.
TEST_P(RedundantKeys, OnlyWhenTheKeyAsksWhatItsCatchAllAsks) {
    const RedundantCase& c = GetParam();
    RecordLine line =
        Line().key(S("a"), c.key.table, c.key.optional).catch_all(4, c.catch_all.table);
    // The builder forces the catch-all optional, so the case's own flag is written over it here.
    line.catch_alls[4].optional = c.catch_all.optional;
    line.named.emplace(S("b"), RecordValue{ints({5}), true});  // never redundant
    // is_redundant_key and drop_redundant_keys must agree: the key is dropped exactly when it is
    // judged redundant.
    EXPECT_EQ(is_redundant_key(line, S("a"), line.named.at(S("a"))), c.redundant);
    drop_redundant_keys(line);
    EXPECT_EQ(line.named.contains(S("a")), !c.redundant);
    EXPECT_TRUE(line.named.contains(S("b")));
}

// Redundant only when the flags match and the tables are equal by content or both absent; a
// required key, an absent table against a present one, or different contents all keep the key.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedundantKeys,
    ::testing::Values(
        // Two tables built apart, equal by content.
        RedundantCase{"equal_tables_both_optional", {ints({1}), true}, {ints({1}), true}, true},
        RedundantCase{"required_key", {ints({1}), false}, {ints({1}), true}, false},
        RedundantCase{"absent_key_table", {nullptr, true}, {ints({1}), true}, false},
        RedundantCase{"absent_catch_all_table", {ints({1}), true}, {nullptr, true}, false},
        RedundantCase{"both_absent", {nullptr, true}, {nullptr, true}, true},
        RedundantCase{"both_absent_flags_differ", {nullptr, false}, {nullptr, true}, false},
        RedundantCase{"different_tables", {ints({1}), true}, {ints({2}), true}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A list of keys, a key to look up, and whether its twin is in the list.
struct TwinCase {
    const char* name;
    std::vector<RecordKey> keys;
    RecordKey k;
    bool found;
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class HasTwinKey : public ::testing::TestWithParam<TwinCase> {};

// Only the other member of a pair counts as found, never the key itself.
TEST_P(HasTwinKey, FindsTheOtherKeyOfAPair) {
    EXPECT_EQ(has_twin_key(GetParam().keys, GetParam().k), GetParam().found);
}

// The pairs are true with int 1 and false with int 0: int 2 is no twin of true, none has no twin,
// and the string "1" is not the twin of int 1.
INSTANTIATE_TEST_SUITE_P(Cases, HasTwinKey,
                         ::testing::Values(TwinCase{"true_and_1", {S("x"), I(1)}, TRUE_KEY, true},
                                           TwinCase{"true_and_2", {I(2)}, TRUE_KEY, false},
                                           TwinCase{"0_and_false", {FALSE_KEY}, I(0), true},
                                           TwinCase{"0_and_true", {TRUE_KEY}, I(0), false},
                                           TwinCase{
                                               "a_key_is_not_its_own_twin", {I(1)}, I(1), false},
                                           TwinCase{"none", {NONE, I(0)}, NONE, false},
                                           TwinCase{"str", {S("1"), I(1)}, S("1"), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The keys come back in the line's key order, only those of the demand's kind and not in its
// excluded set: slot 1 excluding true leaves false, slot 2 gives 0 then 5.
TEST(RecordKeysForEntry, NamedKeysOfTheDemandsKindNotExcluded) {
    RecordLine line = Line()
                          .key(NONE, nullptr, true)
                          .key(FALSE_KEY, nullptr, true)
                          .key(TRUE_KEY, nullptr, true)
                          .key(I(0), nullptr, true)
                          .key(I(5), nullptr, true)
                          .key(S("a"), nullptr, true)
                          .key(RecordKey::of_bytes("a"), nullptr, true);
    // The demand's table is left absent; only the keys returned are checked.
    auto keys = [&](size_t slot, RecordKeySet excluded) {
        return record_keys_for_entry(line, ExistsEntry{slot, nullptr, std::move(excluded)});
    };
    EXPECT_EQ(keys(1, {TRUE_KEY}), std::vector<RecordKey>{FALSE_KEY});
    EXPECT_EQ(keys(2, {}), (std::vector<RecordKey>{I(0), I(5)}));
    EXPECT_EQ(keys(4, {}), std::vector<RecordKey>{S("a")});
    EXPECT_EQ(keys(5, {}), std::vector<RecordKey>{RecordKey::of_bytes("a")});
    EXPECT_EQ(keys(0, {NONE}), std::vector<RecordKey>{});
    // Named keys are never floats, tuples, frozensets or other objects.
    for (size_t slot : {3, 6, 7, 8}) EXPECT_TRUE(keys(slot, {}).empty()) << slot;
}

// Catch-alls and demands are dropped, so a line naming no keys becomes top; each named key is kept
// as optional with no table, so required "a" with {1} loses both its flag and its table.
TEST(RecordLineOfKeys, EveryDictNamingTheSameKeys) {
    EXPECT_EQ(record_line_of_keys(Line().catch_all(4, ints({1})).demand(2, nullptr)),
              RecordLine::top());
    RecordLine line =
        Line().key(S("a"), ints({1}), false).key(I(3), nullptr, true).demand(2, ints({2}));
    RecordLine keys = record_line_of_keys(line);
    EXPECT_EQ(keys, Line().key(S("a"), nullptr, true).key(I(3), nullptr, true).l);
}

// --- Meet of line unions ------------------------------------------------------------------------

TEST(MeetRecordLines, AnEmptySideIsFreeEvenWithoutBudget) {
    // DescrWindow(0) grants no steps for its scope; a meet with an empty union needs none and
    // yields the empty union on either side, while two non-empty sides give up.
    std::vector<RecordLine> some = {RecordLine::top()};
    DescrWindow window(0);
    for (auto [l, r] :
         {std::pair{std::span<const RecordLine>(), std::span<const RecordLine>(some)},
          std::pair{std::span<const RecordLine>(some), std::span<const RecordLine>()}}) {
        std::optional<std::vector<RecordLine>> met = meet_record_lines(l, r);
        ASSERT_TRUE(met);
        EXPECT_TRUE(met->empty());
    }
    std::vector<RecordLine> top = {RecordLine::top()};
    EXPECT_FALSE(meet_record_lines(top, top)) << "both sides non-empty at budget 0";
}

// Key "a" exists only on the left, so it meets the right's str catch-all: {0,1} with {1,2} leaves
// {1}, still required. The right's slot 4 meets the left's unbounded slot and stays {1,2}.
TEST(MeetRecordLines, OneSidedKeyMeetsTheOtherSidesCatchAllAndKeepsItsFlag) {
    std::vector<RecordLine> l = {Line().key(S("a"), ints({0, 1}), false)};
    std::vector<RecordLine> r = {Line().catch_all(4, ints({1, 2}))};
    std::optional<std::vector<RecordLine>> met = meet_record_lines(l, r);
    ASSERT_TRUE(met);
    ASSERT_EQ(met->size(), 1u);
    const RecordValue& a = met->front().named.at(S("a"));
    EXPECT_FALSE(a.optional);
    EXPECT_EQ(ints_in(a.table), std::vector<int64_t>{1});
    EXPECT_EQ(ints_in(met->front().catch_alls[4].table), (std::vector<int64_t>{1, 2}));
}

// Two absent tables meet to an absent table rather than to a built one, and required beats
// optional.
TEST(MeetRecordLines, KeyOnBothSidesAbsentTablesStayAbsentRequiredWins) {
    std::vector<RecordLine> l = {Line().key(S("a"), nullptr, false).catch_all(4, ints({1}))};
    std::vector<RecordLine> r = {Line().key(S("a"), nullptr, true).catch_all(4, ints({1}))};
    std::optional<std::vector<RecordLine>> met = meet_record_lines(l, r);
    ASSERT_TRUE(met);
    ASSERT_EQ(met->size(), 1u);
    const RecordValue& a = met->front().named.at(S("a"));
    EXPECT_EQ(a.table, nullptr);
    EXPECT_FALSE(a.optional);
}

// Slot 4 meets t with t and slot 2 meets t with the right's absent table; both results are the
// very pointer t, so no table meet is paid for.
TEST(MeetRecordLines, SharedCatchAllTablesAreReusedAtNoCost) {
    SharedTable t = ints({1});
    std::vector<RecordLine> l = {Line().catch_all(4, t).catch_all(2, t)};
    std::vector<RecordLine> r = {Line().catch_all(4, t)};
    std::optional<std::vector<RecordLine>> met;
    // One step for the pair; none for the catch-alls.
    EXPECT_EQ(spent_by([&] { met = meet_record_lines(l, r); }), 1u);
    ASSERT_TRUE(met);
    ASSERT_EQ(met->size(), 1u);
    EXPECT_EQ(met->front().catch_alls[4].table, t);
    EXPECT_EQ(met->front().catch_alls[2].table, t);
}

// Pairs are met one by one; a pair is dropped when a required key's tables meet to nothing.
TEST(MeetRecordLines, ProductsOfEmptyRequiredKeysAreDropped) {
    std::vector<RecordLine> l = {Line().key(S("a"), ints({1}), false),
                                 Line().key(S("b"), ints({1}), true)};
    std::vector<RecordLine> r = {Line().key(S("a"), ints({2}), true).key(S("b"), ints({2}), true)};
    std::optional<std::vector<RecordLine>> met = meet_record_lines(l, r);
    ASSERT_TRUE(met);
    // The first pair requires 'a' in {1} and {2}; the second may leave 'b' out.
    ASSERT_EQ(met->size(), 1u);
    EXPECT_EQ(ints_in(met->front().named.at(S("a")).table), std::vector<int64_t>{2});
    // 'b' from the second left line meets {1} with {2} and so holds nothing, but stays optional,
    // which keeps the line.
    EXPECT_EQ(ints_in(met->front().named.at(S("b")).table), std::vector<int64_t>{});
    // With both keys required on the right, the second pair now requires 'b' in {1} and {2} as
    // well, so both products are dropped.
    std::vector<RecordLine> r2 = {
        Line().key(S("a"), ints({2}), false).key(S("b"), ints({2}), false)};
    met = meet_record_lines(l, r2);
    ASSERT_TRUE(met);
    EXPECT_TRUE(met->empty());
}

// Demand (4, no table) on both sides is kept once, and the result lists slot 2 before slot 4.
TEST(MeetRecordLines, ADemandOnBothSidesOccursOnceInSlotOrder) {
    SharedTable t = ints({1});
    std::vector<RecordLine> l = {Line().demand(4, nullptr).demand(2, t)};
    std::vector<RecordLine> r = {Line().demand(4, nullptr)};
    std::optional<std::vector<RecordLine>> met = meet_record_lines(l, r);
    ASSERT_TRUE(met);
    ASSERT_EQ(met->size(), 1u);
    const std::vector<ExistsEntry>& e = met->front().exists;
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].slot, 2u);
    EXPECT_EQ(e[1].slot, 4u);
}

// Meeting with top reduces to the normal form: optional "z" without a table matches the top
// catch-all and is dropped, the required key with the empty table empties its line, the duplicate
// "a" merges, and the rest sorts ascending.
TEST(MeetRecordLines, MeetWithTheTopLineIsTheNormalForm) {
    // A redundant key, a surely empty line and a duplicate, in descending order.
    std::vector<RecordLine> lines = {Line().key(S("z"), nullptr, true).key(S("b"), nullptr, false),
                                     Line().key(S("a"), nullptr, false),
                                     Line().key(S("c"), empty_shared_table(), false),
                                     Line().key(S("a"), nullptr, false)};
    std::vector<RecordLine> top = {RecordLine::top()};
    std::optional<std::vector<RecordLine>> met = meet_record_lines(lines, top);
    std::optional<std::vector<RecordLine>> normal = simplify_record_lines(lines);
    ASSERT_TRUE(met);
    ASSERT_TRUE(normal);
    EXPECT_EQ(*met, *normal);
    EXPECT_EQ(*normal, (std::vector<RecordLine>{Line().key(S("a"), nullptr, false),
                                                Line().key(S("b"), nullptr, false)}));
}

// Pairwise different lines that are never found empty.
std::vector<RecordLine> distinct_lines(size_t n) {
    std::vector<RecordLine> out;
    for (size_t i = 0; i < n; ++i) out.push_back(Line().key(I(int64_t(i) + 2), nullptr, false));
    return out;
}

// 256 lines is the most a result union may hold; one more, on either side, makes the meet give up.
TEST(MeetRecordLines, KeepsUpTo256LinesAndGivesUpPastThem) {
    std::vector<RecordLine> top = {RecordLine::top()};
    std::optional<std::vector<RecordLine>> kept = meet_record_lines(distinct_lines(256), top);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 256u);
    EXPECT_FALSE(meet_record_lines(distinct_lines(257), top));
    EXPECT_FALSE(meet_record_lines(top, distinct_lines(300)));
}

// Two lines against three make six pairs; no table is present on either side, so each pair costs
// one step and nothing more.
TEST(MeetRecordLines, SpendsOneStepPerPairWhenNoTablesMeet) {
    std::vector<RecordLine> l = distinct_lines(2);
    std::vector<RecordLine> r = {RecordLine::top(),
                                 Line().key(S("a"), nullptr, true).demand(4, nullptr),
                                 Line().demand(2, nullptr)};
    EXPECT_EQ(spent_by([&] { meet_record_lines(l, r); }), 6u);
}

// --- Negation -----------------------------------------------------------------------------------

TEST(NegateRecordLine, TopLineYieldsNineEmptyDemands) {
    // Negating top yields one line per catch-all slot, each demanding a key of that slot's kind
    // with the empty table, so every line is empty and the normal form is the empty union.
    std::vector<RecordLine> n = negate_record_line(RecordLine::top());
    ASSERT_EQ(n.size(), 9u);
    for (size_t i = 0; i < n.size(); ++i) {
        RecordLine want = RecordLine::top();
        want.exists.push_back(ExistsEntry{i, empty_shared_table(), {}});
        EXPECT_EQ(n[i], want) << i;
        // All nine demands hold the same shared empty table, not a new one each.
        EXPECT_EQ(n[i].exists.front().table, empty_shared_table()) << "shared, not rebuilt";
    }
    std::optional<std::vector<RecordLine>> normal = simplify_record_lines(n);
    ASSERT_TRUE(normal);
    EXPECT_TRUE(normal->empty());
}

// The first line is the negated key; the next nine are the slot lines. "a" must have a value, so
// its negation keeps "a" only if it is missing. Each slot line excludes "a" and demands a value
// outside an unbounded catch-all, which nothing meets.
TEST(NegateRecordLine, RequiredKeyWithoutTableYieldsTheDictsWithoutIt) {
    std::vector<RecordLine> n = negate_record_line(Line().key(S("a"), nullptr, false));
    ASSERT_EQ(n.size(), 10u);
    EXPECT_EQ(n[0], Line().key(S("a"), empty_shared_table(), true).l);
    for (size_t i = 1; i < n.size(); ++i) {
        ASSERT_EQ(n[i].exists.size(), 1u);
        EXPECT_EQ(n[i].exists[0].excluded, RecordKeySet{S("a")});
        EXPECT_EQ(record_line_inhabited(n[i]), Inhabitation::empty) << i;
    }
}

// An optional key with {1} negates to a required key outside {1}, read through the window as {-1,
// 0, 2, 3}.
TEST(NegateRecordLine, OptionalKeyBecomesRequiredOutsideItsTable) {
    std::vector<RecordLine> n = negate_record_line(Line().key(S("a"), ints({1}), true));
    const RecordValue& a = n[0].named.at(S("a"));
    EXPECT_FALSE(a.optional);
    EXPECT_EQ(ints_in(a.table), (std::vector<int64_t>{-1, 0, 2, 3}));
    // Without a table the key cannot be outside it: a line of no dict.
    std::vector<RecordLine> none = negate_record_line(Line().key(S("a"), nullptr, true));
    EXPECT_EQ(none[0], Line().key(S("a"), empty_shared_table(), false).l);
    EXPECT_EQ(record_line_inhabited(none[0]), Inhabitation::empty);
}

// The slot lines follow the one named-key line in slot order, so index 1 + 4 is the str slot: it
// demands a str key other than "a" valued outside {1}, and names no keys itself.
TEST(NegateRecordLine, CatchAllBecomesADemandOutsideItsTable) {
    std::vector<RecordLine> n =
        negate_record_line(Line().key(S("a"), nullptr, true).catch_all(4, ints({1})));
    const RecordLine& str_line = n[1 + 4];
    ASSERT_EQ(str_line.exists.size(), 1u);
    const ExistsEntry& e = str_line.exists[0];
    EXPECT_EQ(e.slot, 4u);
    EXPECT_EQ(e.excluded, RecordKeySet{S("a")});
    EXPECT_EQ(ints_in(e.table), (std::vector<int64_t>{-1, 0, 2, 3}));
    EXPECT_TRUE(str_line.named.empty());
}

// Two named keys, nine slots and one demand give 12 lines, the demand's last. That line holds no
// demands; every usable int key, the slot 2 catch-all and named 5, must lie outside {1}; the
// excluded 3 and the str key "a" go free.
TEST(NegateRecordLine, DemandBecomesEveryUsableKeyOutsideItsTable) {
    SharedTable t = ints({1});
    RecordLine line =
        Line().key(I(5), nullptr, true).key(S("a"), ints({0}), false).demand(2, t, {I(3)});
    std::vector<RecordLine> n = negate_record_line(line);
    ASSERT_EQ(n.size(), 2u + 9u + 1u);
    const RecordLine& last = n.back();
    EXPECT_TRUE(last.exists.empty());
    for (size_t s = 0; s < CATCH_ALL_COUNT; ++s) {
        if (s == 2) continue;
        EXPECT_EQ(last.catch_alls[s], (RecordValue{nullptr, true})) << s;
    }
    const std::vector<int64_t> outside = {-1, 0, 2, 3};
    EXPECT_EQ(ints_in(last.catch_alls[2].table), outside);
    EXPECT_TRUE(last.catch_alls[2].optional);
    EXPECT_EQ(ints_in(last.named.at(I(5)).table), outside);
    EXPECT_TRUE(last.named.at(I(5)).optional);
    EXPECT_EQ(last.named.at(I(3)), (RecordValue{nullptr, true}));
    EXPECT_EQ(last.named.at(S("a")), (RecordValue{nullptr, true}));
    EXPECT_EQ(last.named.size(), 3u);

    // Without a table: no usable key may be there at all.
    std::vector<RecordLine> absent =
        negate_record_line(Line().key(S("a"), nullptr, true).demand(4, nullptr));
    EXPECT_EQ(absent.back(),
              Line().key(S("a"), empty_shared_table(), true).catch_all(4, empty_shared_table()).l);
}

// A table whose complement costs nothing: its one slot holds two lines, so it only flips.
SharedTable two_line_table() {
    DescrTable t;
    t.slot_of_kind(KIND_INT).lines = {
        plain_line(IntSet(
            std::get<IntSet>(table_of_values({of_int(1)}).slot_of_kind(KIND_INT).lines[0].atom))),
        plain_line(
            std::get<IntSet>(table_of_values({of_int(5)}).slot_of_kind(KIND_INT).lines[0].atom))};
    return share_table(std::move(t));
}

// Three tables are present: "a", the slot 2 catch-all and the str demand. Each costs one step,
// while absent tables cost none. With no budget, negation still returns the same lines and never
// gives up.
TEST(NegateRecordLine, TicksOncePerPresentTableAndIsTheSameWithoutBudget) {
    RecordLine line = Line()
                          .key(S("a"), two_line_table(), true)
                          .key(S("b"), nullptr, false)
                          .catch_all(2, two_line_table())
                          .demand(4, two_line_table())
                          .demand(1, nullptr);
    std::vector<RecordLine> with_budget;
    EXPECT_EQ(spent_by([&] { with_budget = negate_record_line(line); }), 3u);
    DescrWindow window(0);
    EXPECT_EQ(negate_record_line(line), with_budget);
    EXPECT_EQ(descr_budget_left(), 0u);
}

// --- Record atoms -------------------------------------------------------------------------------

// Not in normal form: a redundant key.
const RecordLine UNNORMAL = Line().key(S("a"), nullptr, true);

// A negated atom with no lines is the complement of nothing, every dict, so its positive form is
// top. Meeting it with a positive atom in either order returns the positive lines as they stand.
TEST(RecordAtoms, NegatedWithoutLinesIsEveryDictAndSubtractsNothing) {
    std::optional<std::vector<RecordLine>> every = normalize_record_atom(RecordAtom{{}, true});
    ASSERT_TRUE(every);
    EXPECT_EQ(*every, std::vector<RecordLine>{RecordLine::top()});
    for (bool left : {true, false}) {
        RecordAtom negated{{}, true}, positive{{UNNORMAL}, false};
        auto met =
            left ? meet_record_atoms(negated, positive) : meet_record_atoms(positive, negated);
        ASSERT_TRUE(met);
        EXPECT_FALSE(met->negated);
        EXPECT_EQ(met->lines, std::vector<RecordLine>{UNNORMAL}) << "copied, not normalised";
    }
    // Two such atoms meet to the positive atom of top.
    auto both = meet_record_atoms(RecordAtom{{}, true}, RecordAtom{{}, true});
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, (RecordAtom{{RecordLine::top()}, false}));
    // A positive atom's positive form is its lines, as they are.
    EXPECT_EQ(normalize_record_atom(RecordAtom{{UNNORMAL}, false}),
              std::vector<RecordLine>{UNNORMAL});
}

// Two positive atoms meet exactly as meet_record_lines does on their lines.
TEST(RecordAtoms, PositiveAtomsMeetAsTheirLines) {
    std::vector<RecordLine> l = {Line().key(S("a"), ints({1, 2}), false)};
    std::vector<RecordLine> r = {Line().key(S("a"), ints({2, 3}), true), Line().demand(4, nullptr)};
    auto atoms = meet_record_atoms(RecordAtom{l, false}, RecordAtom{r, false});
    auto lines = meet_record_lines(l, r);
    ASSERT_TRUE(atoms);
    ASSERT_TRUE(lines);
    EXPECT_EQ(atoms->lines, *lines);
    // An empty positive side costs nothing.
    std::optional<RecordAtom> met;
    EXPECT_EQ(
        spent_by([&] { met = meet_record_atoms(RecordAtom{{}, false}, RecordAtom{r, false}); }),
        0u);
    ASSERT_TRUE(met);
    EXPECT_TRUE(met->lines.empty());
}

// A negated one-line atom normalises to its negation met with top, which is its normal form; here
// some of those lines survive.
TEST(RecordAtoms, NegatedOneLineIsTheNormalisedNegation) {
    RecordLine line =
        Line().key(S("a"), ints({1}), false).catch_all(4, ints({2})).demand(2, nullptr);
    std::vector<RecordLine> top = {RecordLine::top()};
    auto positive = normalize_record_atom(RecordAtom{{line}, true});
    auto want = meet_record_lines(top, negate_record_line(line));
    ASSERT_TRUE(positive);
    ASSERT_TRUE(want);
    EXPECT_EQ(*positive, *want);
    EXPECT_FALSE(positive->empty());
}

// The window holds exactly the cost of normalising the first line alone, so the second line finds
// no steps left, and both entry points then give up instead of returning a partial union.
TEST(RecordAtoms, AGiveUpOnTheLastLineGivesUpTheWhole) {
    RecordLine first = Line().key(S("a"), ints({1}), false);
    RecordLine last = Line().key(S("b"), ints({2}), false);
    uint64_t first_costs = spent_by([&] { normalize_record_atom(RecordAtom{{first}, true}); });
    ASSERT_GT(first_costs, 0u);
    for (bool meet : {false, true}) {
        DescrWindow window(first_costs);
        RecordAtom negated{{first, last}, true};
        if (meet) {
            EXPECT_FALSE(meet_record_atoms(RecordAtom{{RecordLine::top()}, false}, negated));
        } else {
            EXPECT_FALSE(normalize_record_atom(negated));
        }
    }
}

// --- Emptiness of one line ----------------------------------------------------------------------

struct InhabitCase {
    // A line and the answer record_line_inhabited should give for it.
    const char* name;
    RecordLine line;
    Inhabitation want;
};

void PrintTo(const InhabitCase& c, std::ostream* os) { *os << c.name; }

class RecordLineInhabited : public ::testing::TestWithParam<InhabitCase> {};

TEST_P(RecordLineInhabited, AnswersWhatTheDictsSay) {
    EXPECT_EQ(record_line_inhabited(GetParam().line), GetParam().want);
}

// Every catch-all is empty, but with no required key and no demand the empty dict still fits.
RecordLine all_catch_alls_empty() {
    Line l;
    for (size_t s = 0; s < CATCH_ALL_COUNT; ++s) l.catch_all(s, empty_shared_table());
    return l;
}

// A table the emptiness test cannot decide: objects of two unrelated classes at once.
SharedTable undecided_table() {
    DescrLine line = plain_line(PresenceAtom{true});
    line.refinements = {requiring({test_class(1, {1}), test_class(3, {3})})};
    return share_table(table_of_line(KIND_OTHER, std::move(line)));
}

// A bool demand that only the named true can meet and an int demand that only the named 1 can
// meet: the two are twins, so no dict has both. With undecided value tables each demand forces
// its key; with decided ones the first candidate ends each walk, and only the search for a dict
// finds the clash.
RecordLine demands_met_only_by_twins(OptionalTable value) {
    return Line()
        .key(TRUE_KEY, value, true)
        .key(I(1), value, true)
        .catch_all(1, empty_shared_table())
        .catch_all(2, empty_shared_table())
        .demand(1, nullptr)
        .demand(2, nullptr);
}

// Free demands for a bool key, told apart by the str keys they exclude, then two bool demands
// that need both bools and an int demand that can only take 0 or 1: no dict, and 2^40 ways to
// hand out the bools before that shows.
RecordLine demands_past_the_search_cap() {
    // Ints 0 and 1 are named and the int catch-all is empty, so the final int demand can only take
    // 0 or 1. Each free bool demand excludes a different string, which keeps the 40 entries apart
    // in exists.
    Line l;
    l.key(I(0), nullptr, true).key(I(1), nullptr, true).catch_all(2, empty_shared_table());
    for (int i = 0; i < 40; ++i) l.demand(1, nullptr, {S(std::to_string(i))});
    l.demand(1, ints({0})).demand(1, ints({1})).demand(2, nullptr);
    return l;
}

// Further traces: a none demand that excludes none has no key left, so it is empty; two bool
// demands with disjoint tables take one bool each, while a third gets undecided; overlapping
// demands on the one none key can share value 2; three int demands take fresh int keys beside the
// named 0; a required 0 blocks false for a bool demand excluding true, giving undecided.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordLineInhabited,
    ::testing::Values(
        InhabitCase{"no_demand_no_required_key", all_catch_alls_empty(), Inhabitation::inhabited},
        InhabitCase{"required_key_without_value", Line().key(S("a"), empty_shared_table(), false),
                    Inhabitation::empty},
        InhabitCase{"optional_key_without_value", Line().key(S("a"), empty_shared_table(), true),
                    Inhabitation::inhabited},
        InhabitCase{"none_demand_excluding_none", Line().demand(0, nullptr, {NONE}),
                    Inhabitation::empty},
        InhabitCase{"none_demand", Line().demand(0, nullptr), Inhabitation::inhabited},
        InhabitCase{"bool_demand_excluding_true", Line().demand(1, nullptr, {TRUE_KEY}),
                    Inhabitation::inhabited},
        InhabitCase{"bool_demand_excluding_both", Line().demand(1, nullptr, {FALSE_KEY, TRUE_KEY}),
                    Inhabitation::empty},
        // False is named with no value and true is excluded: no bool key is left for the demand,
        // so it cannot be met, though its unnamed candidate alone looks inhabited.
        InhabitCase{
            "bool_demand_with_no_key_left",
            Line().key(FALSE_KEY, empty_shared_table(), true).demand(1, nullptr, {TRUE_KEY}),
            Inhabitation::undecided},
        InhabitCase{"demands_forced_onto_twins", demands_met_only_by_twins(undecided_table()),
                    Inhabitation::empty},
        InhabitCase{"demands_met_only_through_twins", demands_met_only_by_twins(nullptr),
                    Inhabitation::undecided},
        InhabitCase{"required_twins",
                    Line().key(FALSE_KEY, nullptr, false).key(I(0), nullptr, false),
                    Inhabitation::empty},
        // The named true meets the demand first, but false is left for it too.
        InhabitCase{
            "first_candidate_forces_nothing",
            Line().key(TRUE_KEY, nullptr, true).key(I(1), nullptr, false).demand(1, nullptr),
            Inhabitation::inhabited},
        // Only the named true may meet the demand and its table is undecided: forced.
        InhabitCase{"only_candidate_is_forced",
                    Line()
                        .key(TRUE_KEY, undecided_table(), true)
                        .key(I(1), nullptr, false)
                        .catch_all(1, empty_shared_table())
                        .demand(1, nullptr),
                    Inhabitation::empty},
        InhabitCase{"other_objects_demand", Line().demand(8, nullptr), Inhabitation::inhabited},
        InhabitCase{"one_none_key_for_disjoint_demands",
                    Line().demand(0, ints({1})).demand(0, ints({2})), Inhabitation::undecided},
        InhabitCase{"one_none_key_for_overlapping_demands",
                    Line().demand(0, ints({1, 2})).demand(0, ints({2, 3})),
                    Inhabitation::inhabited},
        InhabitCase{"two_bool_demands_take_both_bools",
                    Line().demand(1, ints({1})).demand(1, ints({2})), Inhabitation::inhabited},
        InhabitCase{"three_disjoint_bool_demands",
                    Line().demand(1, ints({1})).demand(1, ints({2})).demand(1, ints({3})),
                    Inhabitation::undecided},
        InhabitCase{"bool_demand_blocked_by_a_required_twin",
                    Line().key(I(0), nullptr, false).demand(1, nullptr, {TRUE_KEY}),
                    Inhabitation::undecided},
        InhabitCase{"int_demands_take_fresh_keys",
                    Line()
                        .key(I(0), ints({1}), false)
                        .demand(2, ints({1}))
                        .demand(2, ints({2}))
                        .demand(2, ints({3})),
                    Inhabitation::inhabited},
        InhabitCase{"named_key_shared_by_overlapping_demands",
                    Line()
                        .key(S("a"), nullptr, true)
                        .catch_all(4, empty_shared_table())
                        .demand(4, ints({1, 2}))
                        .demand(4, ints({2, 3})),
                    Inhabitation::inhabited},
        InhabitCase{"named_key_wanted_by_disjoint_demands",
                    Line()
                        .key(S("a"), nullptr, true)
                        .catch_all(4, empty_shared_table())
                        .demand(4, ints({1}))
                        .demand(4, ints({2})),
                    Inhabitation::undecided},
        InhabitCase{"required_key_holds_a_demands_value",
                    Line().key(NONE, ints({1}), false).demand(0, ints({2})),
                    Inhabitation::undecided},
        InhabitCase{"demands_past_the_search_cap", demands_past_the_search_cap(),
                    Inhabitation::undecided}),
    [](const auto& info) { return std::string(info.param.name); });

// Demands without tables need no table test, so the answer costs nothing and is inhabited.
TEST(RecordLineInhabited, ADemandWithoutTablesNeedsNoTableTest) {
    RecordLine line = Line().demand(4, nullptr).demand(0, nullptr);
    Inhabitation answer{};
    EXPECT_EQ(spent_by([&] { answer = record_line_inhabited(line); }), 0u);
    EXPECT_EQ(answer, Inhabitation::inhabited);
}

// Deciding this line means meeting the key's {1,2} or the catch-all's {1,3} with the demand's {1};
// with no budget that meet cannot run, so the answer falls to undecided.
TEST(RecordLineInhabited, WithoutBudgetMeetsOfTwoTablesLeaveItUndecided) {
    RecordLine line =
        Line().key(S("a"), ints({1, 2}), true).catch_all(4, ints({1, 3})).demand(4, ints({1}));
    EXPECT_EQ(record_line_inhabited(line), Inhabitation::inhabited);
    DescrWindow window(0);
    EXPECT_EQ(record_line_inhabited(line), Inhabitation::undecided);
    // The tests that need no meet still decide.
    EXPECT_EQ(
        record_line_inhabited(Line().key(S("a"), empty_shared_table(), false).demand(4, ints({1}))),
        Inhabitation::empty);
}

// --- Normal form --------------------------------------------------------------------------------

TEST(SimplifyRecordLines, EmptyAndSingleLines) {
    // The empty union costs nothing, the redundant key of UNNORMAL is pruned to top, and a line
    // requiring a key with no value is dropped as empty.
    std::optional<std::vector<RecordLine>> out;
    EXPECT_EQ(spent_by([&] { out = simplify_record_lines({}); }), 0u);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    out = simplify_record_lines({UNNORMAL});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::vector<RecordLine>{RecordLine::top()}) << "pruned";
    out = simplify_record_lines({Line().key(S("a"), empty_shared_table(), false)});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
}

// "a" with {1} is built apart from t but equal by content, so it is redundant; the two lines then
// match and merge into one.
TEST(SimplifyRecordLines, LinesEqualButForARedundantKeyBecomeOne) {
    SharedTable t = ints({1});
    std::optional<std::vector<RecordLine>> out = simplify_record_lines(
        {Line().key(S("a"), ints({1}), true).catch_all(4, t), Line().catch_all(4, t)});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::vector<RecordLine>{Line().catch_all(4, t)});
}

// A line whose emptiness cannot be decided is kept, not dropped.
TEST(SimplifyRecordLines, AnUndecidedLineRemains) {
    RecordLine unsure =
        Line().key(S("a"), ints({1, 2}), true).catch_all(4, ints({1, 3})).demand(4, ints({1}));
    DescrWindow window(0);
    std::optional<std::vector<RecordLine>> out = simplify_record_lines({unsure});
    ASSERT_TRUE(out) << "the budget never makes the normal form give up";
    EXPECT_EQ(out->size(), 1u);
}

// Unions of 20 and 21 lines, reversed and with a duplicate appended, both come back ascending and
// without the duplicate.
TEST(SimplifyRecordLines, SortsShortAndLongUnionsAlike) {
    for (size_t n : {20u, 21u}) {
        std::vector<RecordLine> lines = distinct_lines(n);
        std::ranges::reverse(lines);
        lines.push_back(lines.front());  // a duplicate
        std::optional<std::vector<RecordLine>> out = simplify_record_lines(lines);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, distinct_lines(n)) << n;
    }
}

// The same 256-line bound as the meet: one more line makes the normal form give up.
TEST(SimplifyRecordLines, Keeps256LinesAndGivesUpAt257) {
    std::optional<std::vector<RecordLine>> kept = simplify_record_lines(distinct_lines(256));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 256u);
    EXPECT_FALSE(simplify_record_lines(distinct_lines(257)));
}

// --- Work inside a query window -----------------------------------------------------------------

// Lines that each name three keys with tables, pairwise different.
std::vector<RecordLine> busy_lines(size_t n) {
    std::vector<RecordLine> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(
            Line()
                .key(S(std::string("k").append(std::to_string(i))), ints({int64_t(i % 3)}), false)
                .key(S("a"), ints({1, 2}), true)
                .key(I(int64_t(i) + 2), ints({0, 1}), true)
                .catch_all(4, ints({0, 1, 2})));
    return out;
}

// Within one query's budget, 64 by 64 is 4096 pairs to meet; these meets, normal forms and joins
// all give up, while atom_inhabited answers undecided instead of failing.
TEST(RecordWindow, LongUnionsAndManyDemandsGiveUpInsteadOfRunningOn) {
    DescrWindow window(DESCR_QUERY_BUDGET);
    EXPECT_FALSE(meet_record_lines(busy_lines(64), busy_lines(64)));
    EXPECT_FALSE(normalize_record_atom(RecordAtom{busy_lines(40), true}));
    EXPECT_FALSE(
        meet_record_atoms(RecordAtom{busy_lines(20), true}, RecordAtom{busy_lines(20), true}));
    EXPECT_FALSE(combine_atoms(RecordAtom{busy_lines(20), true}, RecordAtom{busy_lines(20), false},
                               TableOp::join));
    EXPECT_EQ(atom_inhabited(RecordAtom{busy_lines(40), true}), Inhabitation::undecided);
}

// Sixty demands, each wanting a different single value, all fall on the one none key; the query
// budget runs out before a verdict and the answer is undecided.
TEST(RecordWindow, ManyDemandsOnOneNoneKeyAnswerUndecided) {
    Line l;
    for (int64_t i = 0; i < 60; ++i) l.demand(0, ints({i}));
    DescrWindow window(DESCR_QUERY_BUDGET);
    EXPECT_EQ(record_line_inhabited(l), Inhabitation::undecided);
}

}  // namespace
}  // namespace kestrune::descr
