// Sequence automata: chains, merging, determinisation, minimisation, products and emptiness,
// checked against a direct reading of the automata on every short sequence over a few elements.
#include "core/descr/length_tables.h"
#include "core/descr/seq_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/descr/budget.h"
#include "core/descr/order.h"
#include "core/descr/table_ops.h"
#include "core/tests/descr_universe.h"

namespace kestrune::descr {
namespace {

using relate::Inhabitation;
using namespace universe;

// The elements the sequences are spelled with: the ones the labels are built from, and a few no
// label names, which only else edges and the rest of a state take (dicts among them).
std::vector<UValue> label_elements() {
    // Eight elements that the random labels are made of.
    return {none(),    of_bool(false), of_bool(true), of_int(0),
            of_int(1), of_int(2),      of_str("a"),   of_bytes("a")};
}
// Four elements that no label names: an int, a str and two dicts, one empty and one with an entry.
std::vector<UValue> outside_elements() {
    return {of_int(7), of_str("z"), dict_of({}), dict_of({{of_str("a"), of_int(1)}})};
}

// Twelve elements in all: the eight label elements and the four outside ones.
std::vector<UValue> all_elements() {
    std::vector<UValue> e = label_elements();
    for (UValue& v : outside_elements()) e.push_back(v);
    return e;
}

// Builds every sequence over all_elements of length 0 to max_len, layer by layer. For max_len 3
// that is 1 + 12 + 144 + 1728 = 1885 sequences.
std::vector<std::vector<UValue>> sequences_up_to(size_t max_len) {
    const std::vector<UValue> elements = all_elements();
    std::vector<std::vector<UValue>> out{{}};
    // [begin, end) is the previous layer; each of its sequences is extended by every element to
    // form the next layer.
    for (size_t begin = 0, len = 0; len < max_len; ++len) {
        const size_t end = out.size();
        for (size_t i = begin; i < end; ++i)
            for (const UValue& e : elements) {
                out.push_back(out[i]);
                out.back().push_back(e);
            }
        begin = end;
    }
    return out;
}

// An automaton read with sets of states: a state sends an element along every labelled edge
// whose table holds it, or, when none does, along every else edge; no edge rejects. On the
// deterministic automata the algebra builds this is the one path the element takes.
bool reads(const SeqAutomaton& a, const std::vector<UValue>& seq) {
    // Reading starts from the set holding only state 0.
    std::set<uint32_t> current{0};
    for (const UValue& e : seq) {
        std::set<uint32_t> next;
        for (uint32_t s : current) {
            bool labelled = false;
            for (const SeqTransition& t : a.transitions(s))
                if (!t.is_else() && in_table(*t.label, e)) {
                    next.insert(t.target);
                    labelled = true;
                }
            // Else edges are followed only when no labelled edge of that state took the element.
            if (!labelled)
                for (const SeqTransition& t : a.transitions(s))
                    if (t.is_else()) next.insert(t.target);
        }
        current = std::move(next);
    }
    // A sequence is accepted when any state reached after its last element accepts; an empty
    // current set rejects.
    return std::ranges::any_of(current, [&](uint32_t s) { return a.accepts(s); });
}

// Deterministic: every element of the universe leaves every state along at most one edge.
bool deterministic(const SeqAutomaton& a) {
    // Also rejects a state with two else edges, since both would take every unlabelled element.
    for (uint32_t s = 0; s < a.states.size(); ++s) {
        size_t else_edges = 0;
        for (const SeqTransition& t : a.transitions(s)) else_edges += t.is_else();
        if (else_edges > 1) return false;
        for (const UValue& e : all_elements()) {
            size_t taken = 0;
            for (const SeqTransition& t : a.transitions(s))
                taken += !t.is_else() && in_table(*t.label, e);
            if (taken > 1) return false;
        }
    }
    return true;
}

// An automaton in a failure message: each label as the elements it holds.
std::string show(const SeqAutomaton& a) {
    std::string out;
    // Runs up to the longer of the two vectors, so an accepting state without a transition list
    // still shows; "*" marks accepting states.
    for (uint32_t s = 0; s < std::max(a.states.size(), a.accept.size()); ++s) {
        out += std::to_string(s) + (a.accepts(s) ? "*" : "") + ":";
        for (const SeqTransition& t : a.transitions(s)) {
            out += " ";
            if (t.is_else()) {
                out += "else";
            } else {
                out += "{";
                // Labels are shown only through the twelve test elements, so two labels that
                // differ elsewhere look alike.
                for (const UValue& v : all_elements())
                    if (in_table(*t.label, v)) out += v.repr() + ",";
                out += "}";
            }
            out += "->" + std::to_string(t.target);
        }
        out += "\n";
    }
    return out;
}

// Wraps a table of the given values in a shared table for use as an edge label.
SharedTable label_of(std::vector<UValue> values) { return share_table(table_of_values(values)); }

SeqAutomaton automaton(std::vector<std::vector<SeqTransition>> states,
                       std::vector<uint8_t> accept) {
    SeqAutomaton a;
    a.states = std::move(states);
    a.accept = std::move(accept);
    return a;
}

SeqTransition edge(SharedTable label, uint32_t target) {
    return SeqTransition{std::move(label), target};
}
// A transition with no label, which the tests use as the else edge.
SeqTransition otherwise(uint32_t target) { return SeqTransition{nullptr, target}; }

// Every value outside the given ones, dicts and every other kind included, so labels made with
// it meet and join whole kinds (record lines among them) with each other.
SharedTable rest_of(const std::vector<UValue>& values) {
    // The complement of the named values, so it also holds the outside elements and the dicts.
    return share_table(complement_table(table_of_values(values)));
}

// A random automaton whose states split the label elements into disjoint labels. `else_edges`
// bounds the else edges of a state (0 to that many, so some states are incomplete and, with
// more than one, nondeterministic); targets may lie past the vectors.
SeqAutomaton random_automaton(std::mt19937& rng, size_t max_states, size_t else_edges) {
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    // Between 1 and max_states states.
    const size_t n = 1 + pick(max_states);
    SeqAutomaton a;
    a.states.resize(n);
    for (size_t s = 0; s < n; ++s) {
        // Each element joins one of three labels or stays for the else edges.
        std::vector<std::vector<UValue>> groups(3);
        for (const UValue& e : label_elements()) {
            // Each label element joins one of three groups with probability 3/5 and is left for
            // the else edges otherwise.
            const size_t g = pick(5);
            if (g < 3) groups[g].push_back(e);
        }
        // One draw in eight widens the range to n, so the target can be n, a state past the
        // vectors.
        auto target = [&] { return static_cast<uint32_t>(pick(n + (pick(8) == 0))); };
        std::vector<UValue> labelled;
        for (auto& g : groups)
            if (!g.empty()) {
                a.states[s].push_back(edge(label_of(g), target()));
                labelled.insert(labelled.end(), g.begin(), g.end());
            }
        // Now and then the labels cover every element: the rest is a label of its own.
        if (pick(4) == 0) {
            a.states[s].push_back(edge(rest_of(labelled), target()));
            std::ranges::shuffle(a.states[s], rng);
            continue;
        }
        // With else_edges 1, five states in six get one else edge and the rest none. Otherwise the
        // count is uniform in 0..else_edges.
        const size_t elses = else_edges == 1 ? (pick(6) != 0) : pick(else_edges + 1);
        for (size_t k = 0; k < elses; ++k) a.states[s].push_back(otherwise(target()));
        std::ranges::shuffle(a.states[s], rng);
    }
    // Each state accepts with probability one third.
    for (size_t s = 0; s < n; ++s) a.accept.push_back(pick(3) == 0);
    return a;
}

void expect_same_language(const SeqAutomaton& got, const SeqAutomaton& want, size_t max_len,
                          const std::string& what) {
    // Compares acceptance on every sequence up to max_len and stops at the first difference.
    for (const auto& seq : sequences_up_to(max_len))
        ASSERT_EQ(reads(got, seq), reads(want, seq)) << what << " on a sequence of " << seq.size();
}

// --- Chains -------------------------------------------------------------------------------------

DescrTable values_table(std::vector<UValue> values) { return table_of_values(values); }

// For each chain (item tables, optionally followed by a repeated tail) and for both list and
// tuple, every sequence up to length 3 is checked against a direct reading of the chain.
TEST(SequenceSlot, ItemTablesAndTailGiveTheChainTheirLengths) {
    const DescrTable ints = values_table({of_int(0), of_int(1), of_int(2)});
    const DescrTable strs = values_table({of_str("a")});
    struct Case {
        std::vector<DescrTable> items;
        const DescrTable* tail;
    };
    const std::vector<Case> cases = {
        {{}, nullptr}, {{ints}, nullptr}, {{ints, strs}, nullptr}, {{}, &ints}, {{strs}, &ints}};
    for (const Case& c : cases) {
        for (uint8_t kind : {KIND_LIST, KIND_TUPLE}) {
            std::optional<DescrTable> t = sequence_slot(c.items, c.tail, kind);
            ASSERT_TRUE(t);
            const DescrSlot& slot = t->slot_of_kind(kind);
            ASSERT_EQ(slot.lines.size(), 1u);
            const auto& a = std::get<SeqAutomaton>(slot.lines[0].atom);
            for (const auto& seq : sequences_up_to(3)) {
                // Without a tail the length must equal the item count; with a tail it must be at
                // least that.
                bool want = c.tail ? seq.size() >= c.items.size() : seq.size() == c.items.size();
                for (size_t i = 0; want && i < seq.size(); ++i)
                    want = in_table(i < c.items.size() ? c.items[i] : *c.tail, seq[i]);
                ASSERT_EQ(in_seq(a, sequence_of(kind, seq)), want);
            }
            // Only the slot of the requested kind holds a line; every other slot is left empty.
            for (size_t s = 0; s < t->slots.size(); ++s)
                if (s != kind) {
                    EXPECT_TRUE(t->slots[s].lines.empty());
                }
        }
    }
}

// State 0 accepts and loops on ints, and anything else goes to state 1, which rejects and loops on
// everything.
TEST(SequenceSlot, ListOfOneKindHasAnAcceptingLoopAndADeadState) {
    const DescrTable ints = values_table({of_int(0), of_int(1)});
    std::optional<DescrTable> t = sequence_slot(std::span<const DescrTable>(), &ints, KIND_LIST);
    ASSERT_TRUE(t);
    const auto& a = std::get<SeqAutomaton>(t->slot_of_kind(KIND_LIST).lines[0].atom);
    ASSERT_EQ(a.state_count(), 2u);
    EXPECT_EQ(a.accept, (std::vector<uint8_t>{1, 0}));
    ASSERT_EQ(a.states[0].size(), 2u);
    EXPECT_TRUE(table_eq(*a.states[0][0].label, ints));
    EXPECT_EQ(a.states[0][0].target, 0u);
    EXPECT_EQ(a.states[0][1], otherwise(1));
    EXPECT_EQ(a.states[1], std::vector<SeqTransition>{otherwise(1)});
}

// A list whose tail holds everything comes out as the full atom, and the whole table equals the
// full list slot.
TEST(SequenceSlot, ListOfEverythingIsTheFullAtom) {
    const DescrTable all = full_table();
    std::optional<DescrTable> t = sequence_slot(std::span<const DescrTable>(), &all, KIND_LIST);
    ASSERT_TRUE(t);
    EXPECT_EQ(std::get<SeqAutomaton>(t->slot_of_kind(KIND_LIST).lines[0].atom),
              SeqAutomaton::full());
    EXPECT_TRUE(table_eq(*t, full_slot_table(KIND_LIST)));
}

// Only the empty tuple is accepted: any element moves to a rejecting state that loops.
TEST(SequenceSlot, EmptyTupleAcceptsOnlyAtTheStart) {
    std::optional<DescrTable> t = sequence_slot(std::span<const DescrTable>(), nullptr, KIND_TUPLE);
    ASSERT_TRUE(t);
    EXPECT_EQ(std::get<SeqAutomaton>(t->slot_of_kind(KIND_TUPLE).lines[0].atom),
              automaton({{otherwise(1)}, {otherwise(1)}}, {1, 0}));
}

// Breadth-first numbering: the start's else edge creates the dead state 2 before the second item's
// edge creates the accepting state 3.
TEST(SequenceSlot, PairIsNumberedBreadthFirst) {
    const DescrTable ints = values_table({of_int(0)});
    const DescrTable strs = values_table({of_str("a")});
    std::optional<DescrTable> t =
        sequence_slot(std::vector<DescrTable>{ints, strs}, nullptr, KIND_TUPLE);
    ASSERT_TRUE(t);
    const auto& a = std::get<SeqAutomaton>(t->slot_of_kind(KIND_TUPLE).lines[0].atom);
    ASSERT_EQ(a.state_count(), 4u);
    EXPECT_EQ(a.accept, (std::vector<uint8_t>{0, 0, 0, 1}));
    ASSERT_EQ(a.states[0].size(), 2u);
    EXPECT_TRUE(table_eq(*a.states[0][0].label, ints));
    EXPECT_EQ(a.states[0][0].target, 1u);
    EXPECT_EQ(a.states[0][1], otherwise(2));
    ASSERT_EQ(a.states[1].size(), 2u);
    EXPECT_TRUE(table_eq(*a.states[1][0].label, strs));
    EXPECT_EQ(a.states[1][0].target, 3u);
    EXPECT_EQ(a.states[1][1], otherwise(2));
    EXPECT_EQ(a.states[2], std::vector<SeqTransition>{otherwise(2)});
    EXPECT_EQ(a.states[3], std::vector<SeqTransition>{otherwise(2)});
}

TEST(SequenceSlot, OtherKindsAreRefused) {
    // Covers kinds with no sequence slot, and 11, which names no kind used in these tests.
    for (uint8_t kind : {KIND_NONE, KIND_STR, KIND_SET, KIND_DICT, KIND_OTHER, uint8_t(11)})
        EXPECT_FALSE(sequence_slot(std::span<const DescrTable>(), nullptr, kind)) << int(kind);
}

// --- Chain steps --------------------------------------------------------------------------------

TEST(LabelTransitions, ALabelCoveringEverythingIsOneElseEdge) {
    // zero joined with its complement covers every value without being written as the full table.
    const DescrTable zero = values_table({of_int(0)});
    std::optional<DescrTable> zero_or_rest =
        combine_tables(zero, complement_table(zero), TableOp::join);
    ASSERT_TRUE(zero_or_rest);
    // The full table with its dict lines removed misses only dicts, so it does not cover
    // everything.
    DescrTable but_dicts = full_table();
    but_dicts.slot_of_kind(KIND_DICT).lines.clear();
    struct Case {
        const char* name;
        DescrTable label;
        bool covers;
    };
    const std::vector<Case> cases = {
        {"full", full_table(), true},
        // Covers everything by meaning, not by its writing.
        {"zero_or_not_zero", *zero_or_rest, true},
        {"all_but_dicts", but_dicts, false},
        {"all_but_zero", complement_table(zero), false},
        {"zero", zero, false},
    };
    for (const Case& c : cases) {
        const SharedTable label = share_table(DescrTable(c.label));
        // Target 1 is for the label and target 2 for everything else. A covering label turns into
        // a single else edge to 1; any other label keeps its edge and gains an else edge to 2.
        const std::vector<SeqTransition> got = label_transitions(label, 1, 2);
        if (c.covers) {
            EXPECT_EQ(got, std::vector<SeqTransition>{otherwise(1)}) << c.name;
        } else {
            EXPECT_EQ(got, (std::vector<SeqTransition>{edge(label, 1), otherwise(2)})) << c.name;
        }
    }
}

// --- Merging and else labels --------------------------------------------------------------------

TEST(MergeParallelTransitions, LabelsToOneTargetAreJoinedAndElseAbsorbs) {
    const SharedTable ints = label_of({of_int(0)});
    const SharedTable strs = label_of({of_str("a")});
    const SharedTable none_t = label_of({none()});
    // In state 0 the int and str labels both lead to 1. In state 1 every edge leads to 2,
    // including the else edge.
    SeqAutomaton a = automaton({{edge(ints, 1), edge(none_t, 0), edge(strs, 1), otherwise(2)},
                                {edge(ints, 2), otherwise(2), edge(strs, 2)},
                                {otherwise(2)}},
                               {0, 1, 0});
    SeqAutomaton m = merge_parallel_transitions(a);
    ASSERT_EQ(m.states[0].size(), 3u);
    // The two labels for target 1 become one joined label holding int 0 and str "a", placed first.
    EXPECT_TRUE(table_eq(*m.states[0][0].label, values_table({of_int(0), of_str("a")})));
    EXPECT_EQ(m.states[0][0].target, 1u);
    EXPECT_EQ(m.states[0][1], edge(none_t, 0));
    EXPECT_EQ(m.states[0][2], otherwise(2));
    // Labels with the else edge's target are absorbed by it, leaving state 1 a single else edge.
    EXPECT_EQ(m.states[1], std::vector<SeqTransition>{otherwise(2)});
    EXPECT_EQ(m.accept, a.accept);
}

TEST(MergeParallelTransitions, AJoinThatGivesUpKeepsBothTransitions) {
    const SharedTable ints = label_of({of_int(0)});
    const SharedTable strs = label_of({of_str("a")});
    SeqAutomaton a = automaton({{edge(ints, 0), edge(strs, 0), edge(ints, 0)}}, {1});
    // With no steps, the repeated int edge still merges, since joining a table with itself is
    // free, but the str label stays separate.
    DescrWindow window(0);
    SeqAutomaton m = merge_parallel_transitions(a);
    // One table twice joins for free; two different ones need a step the window does not have.
    EXPECT_EQ(m.states[0], (std::vector<SeqTransition>{edge(ints, 0), edge(strs, 0)}));
}

TEST(ElseLabel, IsTheComplementOfTheJoinedLabels) {
    const SharedTable ints = label_of({of_int(0), of_int(1)});
    const SharedTable strs = label_of({of_str("a")});
    // The cases are no transitions (the else label is the full table), only else edges (they add
    // nothing), a mix, and one label repeated towards two targets.
    const std::vector<std::vector<SeqTransition>> cases = {
        {},
        {otherwise(0), otherwise(1)},
        {edge(ints, 0), otherwise(1), edge(strs, 2)},
        {edge(ints, 0), edge(ints, 1)},
    };
    for (const auto& ts : cases) {
        std::optional<SharedTable> e = else_label(ts);
        ASSERT_TRUE(e);
        for (const UValue& v : all_elements()) {
            const bool labelled = std::ranges::any_of(
                ts, [&](const SeqTransition& t) { return !t.is_else() && in_table(*t.label, v); });
            EXPECT_EQ(in_table(**e, v), !labelled) << v.repr();
        }
    }
}

TEST(ElseLabel, GivesUpWhenAJoinDoes) {
    DescrWindow window(0);
    // Two different labels need a join, and with zero budget the else label cannot be formed.
    EXPECT_FALSE(else_label(std::vector<SeqTransition>{edge(label_of({of_int(0)}), 0),
                                                       edge(label_of({of_str("a")}), 0)}));
}

// --- Minimisation -------------------------------------------------------------------------------

// The same language written differently: states permuted (the start kept first), one state
// duplicated with some edges sent to the copy, a label split in two towards one target, and an
// unreachable accepting state appended.
SeqAutomaton scrambled(const SeqAutomaton& in, std::mt19937& rng) {
    // Draws uniformly from 0 to n − 1.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    SeqAutomaton a = in;
    // Targets past the vectors become states of their own first, so the copies appended below
    // do not take their numbers.
    size_t n = std::max(a.states.size(), a.accept.size());
    // n grows to cover the largest target, and the resize gives such targets empty, rejecting
    // states.
    for (const auto& ts : a.states)
        for (const SeqTransition& t : ts) n = std::max<size_t>(n, size_t(t.target) + 1);
    a.states.resize(n);
    a.accept.resize(n);
    // State d is duplicated as state n, and about half the edges into d are sent to the copy
    // instead.
    const uint32_t d = static_cast<uint32_t>(pick(n));
    a.states.push_back(a.states[d]);
    a.accept.push_back(a.accept[d]);
    for (auto& ts : a.states)
        for (SeqTransition& t : ts)
            if (t.target == d && pick(2)) t.target = static_cast<uint32_t>(n);
    for (auto& ts : a.states) {
        std::vector<SeqTransition> split;
        for (const SeqTransition& t : ts) {
            // A label that holds more than the label elements (the rest of a state) stays whole.
            if (t.is_else() || in_table(*t.label, outside_elements()[0])) {
                split.push_back(t);
                continue;
            }
            std::vector<UValue> left, right;
            for (const UValue& v : label_elements())
                if (in_table(*t.label, v)) (pick(2) ? left : right).push_back(v);
            // A split that puts every element on one side would leave an empty label, so the edge
            // stays whole.
            if (left.empty() || right.empty()) {
                split.push_back(t);
                continue;
            }
            split.push_back(edge(label_of(left), t.target));
            split.push_back(edge(label_of(right), t.target));
        }
        std::ranges::shuffle(split, rng);
        ts = std::move(split);
    }
    // The appended state n + 1 loops on int 0 and otherwise goes to the start; it accepts, but no
    // edge leads to it.
    a.states.push_back({edge(label_of({of_int(0)}), uint32_t(n + 1)), otherwise(0)});
    a.accept.push_back(1);
    std::vector<uint32_t> perm(a.states.size());
    for (uint32_t i = 0; i < perm.size(); ++i) perm[i] = i;
    // The shuffle starts after position 0, so the start state keeps number 0.
    std::shuffle(perm.begin() + 1, perm.end(), rng);
    SeqAutomaton out;
    out.states.resize(perm.size());
    out.accept.resize(perm.size());
    for (uint32_t s = 0; s < perm.size(); ++s) {
        out.accept[perm[s]] = a.accept[s];
        for (SeqTransition t : a.states[s]) {
            if (t.target < perm.size()) t.target = perm[t.target];
            out.states[perm[s]].push_back(t);
        }
    }
    return out;
}

// For 150 random automata the minimised form must keep the language, be deterministic, stay
// unchanged when minimised again, and equal the minimised form of a scrambled copy state for
// state.
TEST(MinimizeSeqAutomaton, KeepsTheLanguageAndIsCanonical) {
    std::mt19937 rng(17);
    for (int round = 0; round < 150; ++round) {
        const SeqAutomaton a = random_automaton(rng, 5, 1);
        const SeqAutomaton m = minimize_seq_automaton(a);
        expect_same_language(m, a, 3, "minimised");
        ASSERT_TRUE(deterministic(m));
        EXPECT_EQ(minimize_seq_automaton(m), m) << show(m);
        const SeqAutomaton s = scrambled(a, rng);
        EXPECT_EQ(minimize_seq_automaton(s), m) << show(a) << "scrambled\n"
                                                << show(s) << "minimised\n"
                                                << show(minimize_seq_automaton(s)) << "want\n"
                                                << show(m);
    }
}

TEST(MinimizeSeqAutomaton, EqualBehaviourMergesAndEmptyLabelsGo) {
    const SharedTable ints = label_of({of_int(0)});
    const SharedTable nothing = share_table(DescrTable{});
    // States 1 and 2 accept every continuation; state 3 is unreachable.
    SeqAutomaton a = automaton({{edge(ints, 1), edge(nothing, 3), otherwise(2)},
                                {otherwise(1)},
                                {otherwise(2)},
                                {otherwise(0)}},
                               {0, 1, 1, 1});
    EXPECT_EQ(minimize_seq_automaton(a), automaton({{otherwise(1)}, {otherwise(1)}}, {0, 1}));
}

TEST(MinimizeSeqAutomaton, NoStatesIsTheEmptyLanguage) {
    const SeqAutomaton m = minimize_seq_automaton(SeqAutomaton{});
    // Even with no input states, the result has one state: a non-accepting start with no edges.
    EXPECT_EQ(m, automaton({{}}, {0}));
}

TEST(MinimizeSeqAutomaton, TargetsPastTheVectorsRejectWhatFollows) {
    const SharedTable ints = label_of({of_int(0)});
    // After int 0 the reading goes to state 7, which has no transition list, so nothing after it
    // is accepted.
    SeqAutomaton a = automaton({{edge(ints, 7), otherwise(0)}}, {1});
    const SeqAutomaton m = minimize_seq_automaton(a);
    expect_same_language(m, a, 3, "minimised");
    // The start plus one state standing for the target past the vectors.
    ASSERT_EQ(m.state_count(), 2u);
}

// --- Determinisation ----------------------------------------------------------------------------

TEST(DeterminizeSeqAutomaton, SeveralElseEdgesBecomeStateSets) {
    std::mt19937 rng(23);
    for (int round = 0; round < 150; ++round) {
        // Up to two else edges per state make some states nondeterministic; determinisation must
        // remove that and keep the language.
        const SeqAutomaton a = random_automaton(rng, 4, 2);
        std::optional<SeqAutomaton> d = determinize_seq_automaton(a);
        ASSERT_TRUE(d);
        ASSERT_TRUE(deterministic(*d)) << "round " << round;
        expect_same_language(*d, a, 3, "determinised");
    }
}

TEST(DeterminizeSeqAutomaton, SurelyEmptyLabelsGoAndElseEdgesStay) {
    const SharedTable nothing = share_table(DescrTable{});
    // State 0 has an edge with an empty label, an else edge and a none edge, all among its
    // transitions.
    SeqAutomaton a =
        automaton({{edge(nothing, 1), otherwise(0), edge(label_of({none()}), 1)}, {}}, {0, 1});
    std::optional<SeqAutomaton> d = determinize_seq_automaton(a);
    ASSERT_TRUE(d);
    // The empty label is gone, leaving the none label first and the else edge after it.
    ASSERT_EQ(d->states[0].size(), 2u);
    EXPECT_EQ(d->states[0][1], otherwise(0));
    EXPECT_EQ(d->states[0][0].target, 1u);
    EXPECT_TRUE(table_eq(*d->states[0][0].label, values_table({none()})));
}

TEST(ComplementSeqAutomaton, ComplementsAlsoIncompleteAutomata) {
    std::mt19937 rng(29);
    for (int round = 0; round < 100; ++round) {
        // The random automata include states without an else edge and targets past the vectors,
        // and the complement must still accept exactly the sequences the automaton rejects.
        const SeqAutomaton a = random_automaton(rng, 4, 1);
        const SeqAutomaton c = complement_seq_automaton(a);
        for (const auto& seq : sequences_up_to(3)) ASSERT_NE(reads(c, seq), reads(a, seq));
    }
}

// --- Products -----------------------------------------------------------------------------------

TEST(CombineSeqAutomata, MeetAndJoinAreTheSetOperations) {
    // 120 rounds, each with random operands that have at most one else edge per state.
    std::mt19937 rng(31);
    for (int round = 0; round < 120; ++round) {
        const SeqAutomaton a = random_automaton(rng, 4, 1);
        const SeqAutomaton b = random_automaton(rng, 4, 1);
        for (TableOp op : {TableOp::meet, TableOp::join}) {
            std::optional<SeqAutomaton> p = combine_seq_automata(a, b, op);
            ASSERT_TRUE(p);
            ASSERT_TRUE(deterministic(*p));
            // Complete, also where an operand state's labels cover everything without an else
            // edge: then one of the product's labels stands as its else edge.
            for (const auto& ts : p->states)
                ASSERT_TRUE(std::ranges::any_of(ts, [](auto& t) { return t.is_else(); }))
                    << show(a) << "and\n"
                    << show(b) << "give\n"
                    << show(*p);
            for (const auto& seq : sequences_up_to(3)) {
                const bool in_a = reads(a, seq), in_b = reads(b, seq);
                ASSERT_EQ(reads(*p, seq), op == TableOp::meet ? in_a && in_b : in_a || in_b)
                    << "round " << round << (op == TableOp::meet ? " meet" : " join");
            }
            // The product is already minimal, so minimising it changes nothing.
            EXPECT_EQ(minimize_seq_automaton(*p), *p);
        }
    }
}

TEST(CombineSeqAutomata, StartPairIsFreeAndANewPairNeedsAStep) {
    // Both automata have two states: a rejecting start that sends everything to a state that
    // accepts and loops.
    const SeqAutomaton full = SeqAutomaton::full();
    const SeqAutomaton pair = automaton({{otherwise(1)}, {otherwise(1)}}, {0, 1});
    DescrWindow window(0);
    // full with full only ever reaches the start pair, which costs nothing, so it succeeds with no
    // budget.
    std::optional<SeqAutomaton> same = combine_seq_automata(full, full, TableOp::meet);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, full);
    // The pair automaton's move to state 1 creates a second pair, which needs a step the window
    // lacks.
    EXPECT_FALSE(combine_seq_automata(pair, full, TableOp::meet));
    EXPECT_FALSE(combine_seq_automata(full, pair, TableOp::join));
}

// A chain of `n` states, each sending everything to the next, the last looping: the product
// with the full automaton numbers exactly `n` pairs.
SeqAutomaton chain(uint32_t n) {
    SeqAutomaton a;
    for (uint32_t s = 0; s < n; ++s) {
        // Each state sends everything to the next one; the last state loops and is the only one
        // that accepts.
        a.states.push_back({otherwise(std::min(s + 1, n - 1))});
        a.accept.push_back(s == n - 1);
    }
    return a;
}

TEST(CombineSeqAutomata, StateCapAllowsExactlyFourThousandNinetySixPairs) {
    // The product walks both automata in step, so a chain of n states gives exactly n pairs with
    // the single full state.
    std::optional<SeqAutomaton> at_cap =
        combine_seq_automata(chain(4096), SeqAutomaton::full(), TableOp::meet);
    ASSERT_TRUE(at_cap);
    EXPECT_EQ(at_cap->state_count(), 4096u);
    EXPECT_FALSE(combine_seq_automata(chain(4097), SeqAutomaton::full(), TableOp::meet));
    EXPECT_FALSE(combine_seq_automata(SeqAutomaton::full(), chain(4097), TableOp::join));
}

// `states` states, each sending the integers 0..labels-1 (one label each) and everything else to
// the next state, the last looping: its product with the full automaton has labels + 1
// transitions in each of `states` states.
SeqAutomaton labelled_chain(uint32_t states, uint32_t labels, uint32_t extra_in_last = 0) {
    // One single-int label for each k from 0 to labels + extra_in_last − 1, shared by the states
    // that use it.
    std::vector<SharedTable> singles;
    for (uint32_t k = 0; k < labels + extra_in_last; ++k) singles.push_back(label_of({of_int(k)}));
    SeqAutomaton a;
    for (uint32_t s = 0; s < states; ++s) {
        const uint32_t next = std::min(s + 1, states - 1);
        a.states.emplace_back();
        // Only the last state gets the extra labels, which raises the product's total by that
        // many.
        const uint32_t count = labels + (s + 1 == states ? extra_in_last : 0);
        for (uint32_t k = 0; k < count; ++k) a.states.back().push_back(edge(singles[k], next));
        a.states.back().push_back(otherwise(next));
        a.accept.push_back(s + 1 == states);
    }
    return a;
}

TEST(CombineSeqAutomata, TransitionCapsAllowTheirLimitAndNoMore) {
    struct Case {
        const char* name;
        SeqAutomaton a;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"65536 in all", labelled_chain(4096, 15), true},
        {"65537 in all", labelled_chain(4096, 15, 1), false},
        {"4096 in one state", labelled_chain(1, 4095), true},
        {"4097 in one state", labelled_chain(1, 4096), false},
    };
    for (const Case& c : cases) {
        std::optional<SeqAutomaton> p =
            combine_seq_automata(c.a, SeqAutomaton::full(), TableOp::meet);
        EXPECT_EQ(p.has_value(), c.allowed) << c.name;
    }
}

TEST(CombineSeqAutomata, EachNewPairTakesAStepUntilTheBudgetIsSpent) {
    // 49 and 149 new pairs against a window of 100 steps.
    for (auto [states, allowed] : {std::pair{50u, true}, std::pair{150u, false}}) {
        DescrWindow window(100);
        EXPECT_EQ(
            combine_seq_automata(chain(states), SeqAutomaton::full(), TableOp::meet).has_value(),
            allowed)
            << states;
    }
}

// --- Emptiness ----------------------------------------------------------------------------------

TEST(SeqAutomatonInhabited, AnswersFromTheLabelsOnTheWay) {
    const SharedTable ints = label_of({of_int(0)});
    const SharedTable nothing = share_table(DescrTable{});
    struct Case {
        const char* name;
        SeqAutomaton a;
        Inhabitation want;
    };
    // In the empty label case the only way to the accepting state is a label with no values, and
    // the else edge leads to a rejecting loop. In the cycle case states 0 and 1 never reach the
    // accepting state 2.
    const std::vector<Case> cases = {
        {"start accepts", automaton({{edge(nothing, 0)}}, {1}), Inhabitation::inhabited},
        {"labelled edge", automaton({{edge(ints, 1)}, {}}, {0, 1}), Inhabitation::inhabited},
        {"empty label",
         automaton({{edge(nothing, 1), otherwise(2)}, {}, {otherwise(2)}}, {0, 1, 0}),
         Inhabitation::empty},
        {"else edge", automaton({{edge(ints, 2), otherwise(1)}, {}, {}}, {0, 1, 0}),
         Inhabitation::inhabited},
        {"no transitions", automaton({{}, {}}, {0, 1}), Inhabitation::empty},
        {"past the vectors", automaton({{otherwise(5)}}, {0}), Inhabitation::empty},
        {"cycle", automaton({{otherwise(1)}, {otherwise(0)}, {}}, {0, 0, 1}), Inhabitation::empty},
        {"no states", SeqAutomaton{}, Inhabitation::empty},
    };
    for (const Case& c : cases) EXPECT_EQ(seq_atom_inhabited(c.a), c.want) << c.name;
}

// Objects that are instances of two unrelated classes: the algebra cannot tell whether one
// exists, so the table answers undecided.
DescrTable two_classes_table() {
    // Requires classes 1 and 2, which list only their own ids and so are unrelated.
    Refinement r;
    r.required_classes.insert(test_class(1, {1}));
    r.required_classes.insert(test_class(2, {2}));
    DescrTable t;
    // The single line sits in the KIND_OTHER slot with a presence atom and that one refinement.
    t.slot_of_kind(KIND_OTHER).lines.push_back(DescrLine{PresenceAtom{true}, {r}, false});
    return t;
}

TEST(SeqAutomatonInhabited, LabelsThatAreUndecidedMakeTheAtomUndecided) {
    // The label may or may not hold a value, so the only path to acceptance is possible but not
    // sure.
    const SharedTable maybe = share_table(two_classes_table());
    ASSERT_EQ(decide_table_inhabited(*maybe), Inhabitation::undecided);
    const SeqAutomaton a =
        automaton({{edge(maybe, 1), otherwise(2)}, {otherwise(2)}, {otherwise(2)}}, {0, 1, 0});
    EXPECT_FALSE(seq_automaton_inhabited(a, SeqSearch::sure));
    EXPECT_TRUE(seq_automaton_inhabited(a, SeqSearch::possible));
    EXPECT_EQ(seq_atom_inhabited(a), Inhabitation::undecided);
    // A product keeps such a label: dropping it would lose the sequences through it.
    std::optional<SeqAutomaton> p = combine_seq_automata(a, SeqAutomaton::full(), TableOp::meet);
    ASSERT_TRUE(p);
    // An object of both classes is a witness, so the product keeps a label that can carry it.
    EXPECT_TRUE(in_seq(*p, list_of({object_of(1, {1, 2})})));
    EXPECT_EQ(seq_atom_inhabited(*p), Inhabitation::undecided);
}

TEST(SeqAutomatonInhabited, ElseEdgeWhoseLabelGivesUpIsOnlyPossible) {
    // The else edge is the only way to the accepting state 1. Its label is the complement of the
    // int and str labels joined.
    SeqAutomaton a = automaton(
        {{edge(label_of({of_int(0)}), 2), edge(label_of({of_str("a")}), 2), otherwise(1)}, {}, {}},
        {0, 1, 0});
    // With no steps that join gives up, so the else edge's label cannot be confirmed inhabited.
    DescrWindow window(0);
    EXPECT_FALSE(seq_automaton_inhabited(a, SeqSearch::sure));
    EXPECT_TRUE(seq_automaton_inhabited(a, SeqSearch::possible));
}

TEST(SeqAutomatonInhabited, AcceptingStartDecidesNoLabel) {
    SeqAutomaton a = automaton(
        {{edge(label_of({of_int(0)}), 0), edge(label_of({of_str("a")}), 0), otherwise(0)}}, {1});
    // The window has five steps; the check afterwards shows none were spent, since the accepting
    // start answers without looking at any label.
    DescrWindow window(5);
    EXPECT_TRUE(seq_automaton_inhabited(a, SeqSearch::sure));
    EXPECT_EQ(descr_budget_left(), 5u);
}

// --- Length and attribute tables ----------------------------------------------------------------

TEST(TextLengthTable, CountsCodePointsForStrAndBytesForBytes) {
    const std::string e_acute = "\xc3\xa9";
    struct Case {
        uint64_t n;
        uint8_t kind;
        LengthBound direction;
        std::vector<std::string> in, out;
    };
    // The cases count e_acute as one unit among str lengths and as more than one among bytes
    // lengths: as bytes it falls outside at_most 1 and inside at_least 2.
    const std::vector<Case> cases = {
        {2,
         KIND_STR,
         LengthBound::at_most,
         {"", e_acute, "ab", e_acute + e_acute},
         {"abc", "a" + e_acute + "b"}},
        {2, KIND_STR, LengthBound::at_least, {"ab", e_acute + e_acute}, {"", e_acute}},
        {1, KIND_BYTES, LengthBound::at_most, {"", "a", "\xff"}, {e_acute, "ab"}},
        {2, KIND_BYTES, LengthBound::at_least, {e_acute, "ab"}, {"", "a"}},
    };
    for (const Case& c : cases) {
        std::optional<DescrTable> t = text_length_table(c.n, c.kind, c.direction);
        ASSERT_TRUE(t);
        // The same texts under the other text kind are never in the table, so the table covers
        // only its own kind.
        const uint8_t other = c.kind == KIND_STR ? KIND_BYTES : KIND_STR;
        for (const std::string& text : c.in) {
            EXPECT_TRUE(in_table(*t, c.kind == KIND_STR ? of_str(text) : of_bytes(text))) << text;
            EXPECT_FALSE(in_table(*t, other == KIND_STR ? of_str(text) : of_bytes(text))) << text;
        }
        for (const std::string& text : c.out)
            EXPECT_FALSE(in_table(*t, c.kind == KIND_STR ? of_str(text) : of_bytes(text))) << text;
    }
}

TEST(TextLengthTable, OnlyTextKindsAndAutomataWithinTheCap) {
    for (uint8_t kind : {KIND_NONE, KIND_LIST, KIND_TUPLE, KIND_OTHER})
        EXPECT_FALSE(text_length_table(1, kind, LengthBound::at_most)) << int(kind);
    // A bound of 5000 is refused rather than built.
    EXPECT_FALSE(text_length_table(5000, KIND_BYTES, LengthBound::at_least));
}

TEST(SequenceLengthTable, BoundsCountItemsAlsoWithoutBudget) {
    // Each length table must be built with unlimited budget and with none at all.
    for (uint64_t budget : {DESCR_UNLIMITED, uint64_t(0)})
        for (uint8_t kind : {KIND_LIST, KIND_TUPLE}) {
            DescrWindow window(budget);
            for (uint64_t n : {0, 1, 2, 3}) {
                for (LengthBound direction : {LengthBound::at_most, LengthBound::at_least}) {
                    std::optional<DescrTable> t = sequence_length_table(n, kind, direction);
                    ASSERT_TRUE(t);
                    for (const auto& seq : sequences_up_to(3)) {
                        const bool want =
                            direction == LengthBound::at_most ? seq.size() <= n : seq.size() >= n;
                        ASSERT_EQ(in_table(*t, sequence_of(kind, seq)), want)
                            << n << " " << seq.size();
                        // The same sequences spelled as the other sequence kind are never members.
                        ASSERT_FALSE(in_table(
                            *t, sequence_of(kind == KIND_LIST ? KIND_TUPLE : KIND_LIST, seq)));
                    }
                }
            }
        }
}

TEST(SequenceLengthTable, AtLeastZeroIsTheWholeSlot) {
    for (uint8_t kind : {KIND_LIST, KIND_TUPLE}) {
        std::optional<DescrTable> t = sequence_length_table(0, kind, LengthBound::at_least);
        ASSERT_TRUE(t);
        EXPECT_TRUE(table_eq(*t, full_slot_table(kind))) << int(kind);
    }
}

TEST(SequenceLengthTable, CountsPastTheChainCapGiveUp) {
    // at_least accepts 4096 and refuses 4097; at_most refuses 4096 for tuples, as it does any
    // larger count.
    EXPECT_TRUE(sequence_length_table(4096, KIND_LIST, LengthBound::at_least));
    EXPECT_FALSE(sequence_length_table(4097, KIND_LIST, LengthBound::at_least));
    EXPECT_FALSE(sequence_length_table(4096, KIND_TUPLE, LengthBound::at_most));
    EXPECT_FALSE(sequence_length_table(UINT64_MAX, KIND_TUPLE, LengthBound::at_most));
    // Sets are not a sequence kind here and get no length table.
    EXPECT_FALSE(sequence_length_table(1, KIND_SET, LengthBound::at_least));
}

TEST(AttributeTable, EveryKindUnderOneAttributeLiteral) {
    const DescrTable ints = values_table({of_int(1), of_int(2)});
    for (bool optional : {false, true}) {
        // Every slot gets one non-negated line: the full atom of that slot's kind, refined only by
        // the literal for x.
        const DescrTable t = attribute_table("x", ints, optional);
        for (size_t s = 0; s < SLOT_COUNT; ++s) {
            ASSERT_EQ(t.slots[s].lines.size(), 1u) << s;
            const DescrLine& line = t.slots[s].lines[0];
            EXPECT_TRUE(atom_eq(line.atom, full_atom(slot_kind(s))));
            EXPECT_FALSE(line.negated);
            ASSERT_EQ(line.refinements.size(), 1u);
            const Refinement& r = line.refinements[0];
            ASSERT_EQ(r.attributes.size(), 1u);
            EXPECT_TRUE(r.required_classes.empty() && r.excluded_classes.empty());
            const AttributeLiteral& lit = r.attributes.at("x");
            EXPECT_TRUE(table_eq(*lit.table, ints));
            EXPECT_EQ(lit.optional, optional);
        }
        // x holding 2 is in the table and x holding 3 is not. An object with only y, or with no
        // attributes, is in the table exactly when the literal is optional.
        EXPECT_TRUE(in_table(t, object_of(1, {}, {{"x", of_int(2)}})));
        EXPECT_FALSE(in_table(t, object_of(1, {}, {{"x", of_int(3)}})));
        EXPECT_EQ(in_table(t, object_of(1, {}, {{"y", of_int(2)}})), optional);
        EXPECT_EQ(in_table(t, object_of(1, {}, {})), optional);
    }
}

}  // namespace
}  // namespace kestrune::descr
