// Sequence automata: chains of item tables, products, determinisation, the canonical minimal form
// and the emptiness searches.
//
// An automaton's alphabet is every Python value, so its edges carry tables instead of symbols and
// every question about an edge ("does anything take it?") is a question to the table algebra,
// which may answer "undecided" and may give up. Three consequences shape this file.
//
// - Completeness. The else edge of a state takes whatever its labels do not, so a state with an
//   else edge is complete without naming its complement. The product and the complement need
//   complete operands; a state without an else edge (or a state number past the vectors, which
//   reads as a state without transitions) is read as having one to a rejecting sink, so they stay
//   exact on automata built elsewhere.
// - Determinism. Every construction keeps the labels of one state disjoint, so each element takes
//   one edge. The determinisation still works on sets of states, because several else edges of
//   one state send the same elements to several targets; the product of the members' edges of a
//   set is formed the way the pair product forms it.
// - Canonical form. Labels are compared by content (the table order), never by meaning, so the
//   minimal form is canonical for the tables it is given: equal behaviour is found when the
//   labels towards one class of states are structurally equal after joining. States are merged
//   by partition refinement that only ever splits classes, starting from accepting versus not,
//   and re-examines only the predecessors of states that moved; a chain of n states costs O(n)
//   rounds of small work instead of n full passes.
//
// Work is remembered within one call: the else region of a set of labels, the emptiness answer
// of a label, the join of two labels. The states of one automaton share their labels (every step
// of a chain, every pair one operand state forms in a product), so this turns work per state into
// work per distinct label set. It spends less budget than asking again would, never more; a
// give-up is remembered as well, since the budget that caused it does not come back in the call.
//
// Caps: a product numbers at most MAX_PRODUCT_STATES + 1 state pairs, holds at most that many
// transitions in one state and MAX_PRODUCT_TRANSITIONS in all, and takes one budget step per new
// pair; the determinisation keeps the same caps for its state sets. The operations that never
// give up (merge, minimise, complement, the searches) absorb a give-up below them by keeping two
// labels apart or by answering "undecided" for a label.
#include "core/descr/seq_ops.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/descr/budget.h"
#include "core/descr/order.h"
#include "core/descr/set_ops.h"
#include "core/descr/table_ops.h"
#include "core/util/fault.h"
#include "core/util/hash.h"

namespace kestrune::descr {

using relate::Inhabitation;

namespace {

// The rejecting sink a state without an else edge sends its unlabelled elements to. No
// automaton has this many states, so the number reads as a state past the end: no transitions,
// not accepting.
constexpr uint32_t VIRTUAL_SINK = std::numeric_limits<uint32_t>::max();

bool has_else(std::span<const SeqTransition> ts) {
    return std::ranges::any_of(ts, [](const SeqTransition& t) { return t.is_else(); });
}

// The first kept transition per key, scanning short lists and hashing long ones.
class FirstByKey {
public:
    explicit FirstByKey(size_t expected) : hashed_(expected > 16) {}

    // The index of the first kept transition with this key, or none (and then `index` is
    // remembered for it).
    std::optional<size_t> find_or_add(uint32_t key, size_t index) {
        if (hashed_) {
            auto [it, added] = map_.try_emplace(key, index);
            if (added) return std::nullopt;
            return it->second;
        }
        for (const auto& [k, i] : small_)
            if (k == key) return i;
        small_.emplace_back(key, index);
        return std::nullopt;
    }

private:
    bool hashed_;
    std::vector<std::pair<uint32_t, size_t>> small_;
    std::unordered_map<uint32_t, size_t> map_;
};

// Transitions to one target become one: an else edge (a false label) absorbs the other labels,
// present labels are joined, and a join that gives up leaves the later transition as one of its
// own. `T` has a `target` and a `label` that is false on the else edge; `join` answers the
// joined label or none.
template <class T, class Join>
std::vector<T> merge_parallel(std::span<const T> in, Join join) {
    std::vector<T> kept;
    kept.reserve(in.size());
    FirstByKey first(in.size());
    for (const T& t : in) {
        std::optional<size_t> at = first.find_or_add(t.target, kept.size());
        if (!at) {
            kept.push_back(t);
            continue;
        }
        T& k = kept[*at];
        if (!k.label || !t.label) {
            k.label = {};
        } else if (auto j = join(k.label, t.label)) {
            k.label = std::move(*j);
        } else {
            kept.push_back(t);
        }
    }
    return kept;
}

bool surely_empty(const SharedTable& label) {
    return decide_table_inhabited(*label) == Inhabitation::empty;
}

// Labels first (by the table order, then target), else edges last (by target).
bool transition_less(const SeqTransition& a, const SeqTransition& b) {
    if (a.is_else() != b.is_else()) return b.is_else();
    if (!a.is_else() && a.label != b.label) {
        auto c = cmp_descr_table(*a.label, *b.label);
        if (c != 0) return c < 0;
    }
    return a.target < b.target;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Chains

namespace {

// Whether nothing lies outside the label.
bool covers_everything(const SharedTable& label) {
    return decide_table_inhabited(complement_table(*label)) == Inhabitation::empty;
}

std::vector<SeqTransition> chain_step(const SharedTable& label, bool covers, uint32_t next,
                                      uint32_t dead) {
    if (covers) return {SeqTransition{nullptr, next}};
    return {SeqTransition{label, next}, SeqTransition{nullptr, dead}};
}

}  // namespace

std::vector<SeqTransition> label_transitions(const SharedTable& label, uint32_t next,
                                             uint32_t dead) {
    tick_descr_step();
    return chain_step(label, covers_everything(label), next, dead);
}

std::optional<DescrTable> sequence_slot(std::span<const SharedTable> items, const SharedTable* tail,
                                        uint8_t kind) {
    if (kind != KIND_LIST && kind != KIND_TUPLE) return std::nullopt;
    // State numbers are 32-bit and the chain needs n + 2 of them.
    if (items.size() > std::numeric_limits<uint32_t>::max() - 2) return std::nullopt;
    const auto n = static_cast<uint32_t>(items.size());
    const uint32_t dead = n + 1;
    // A table repeated along the chain (the items of a length bound) is decided once; every step
    // still ticks the budget, as one chain step of its own would.
    std::unordered_map<const DescrTable*, bool> covers;
    auto step = [&](const SharedTable& label, uint32_t next) {
        tick_descr_step();
        auto [it, added] = covers.try_emplace(label.get(), false);
        if (added) it->second = covers_everything(label);
        return chain_step(label, it->second, next, dead);
    };
    SeqAutomaton a;
    a.states.resize(size_t(n) + 2);
    a.accept.assign(size_t(n) + 2, 0);
    for (uint32_t i = 0; i < n; ++i) a.states[i] = step(items[i], i + 1);
    if (tail)
        a.states[n] = step(*tail, n);
    else
        a.states[n] = {SeqTransition{nullptr, dead}};
    a.states[dead] = {SeqTransition{nullptr, dead}};
    a.accept[n] = 1;
    DescrTable table;
    set_slot_atom(table, kind, DescrAtom(minimize_seq_automaton(std::move(a))));
    return table;
}

std::optional<DescrTable> sequence_slot(std::span<const DescrTable> items, const DescrTable* tail,
                                        uint8_t kind) {
    if (kind != KIND_LIST && kind != KIND_TUPLE) return std::nullopt;
    std::vector<SharedTable> shared;
    shared.reserve(items.size());
    for (const DescrTable& t : items) shared.push_back(share_table(DescrTable(t)));
    SharedTable shared_tail;
    if (tail) shared_tail = share_table(DescrTable(*tail));
    return sequence_slot(shared, tail ? &shared_tail : nullptr, kind);
}

// ---------------------------------------------------------------------------------------------
// Merging, else labels, complement

SeqAutomaton merge_parallel_transitions(SeqAutomaton automaton) {
    for (auto& ts : automaton.states)
        ts = merge_parallel<SeqTransition>(ts, [](const SharedTable& a, const SharedTable& b) {
            return join_shared_tables(a, b);
        });
    return automaton;
}

std::optional<SharedTable> else_label(std::span<const SeqTransition> transitions) {
    SharedTable current = empty_shared_table();
    for (const SeqTransition& t : transitions) {
        if (t.is_else() || t.label == current) continue;
        std::optional<DescrTable> joined = combine_tables(*current, *t.label, TableOp::join);
        if (!joined) return std::nullopt;
        current = share_table(std::move(*joined));
    }
    tick_descr_step();
    return share_table(complement_table(*current));
}

namespace {

// Else labels and label answers already built in one call. States of one automaton often carry
// the same labels (every step of a chain, every pair a product forms with one operand state), and
// the else region depends only on which labels a state has, so each set of labels is joined and
// complemented once. A give-up is remembered too: the budget that caused it does not come back
// within the call.
class LabelMemo {
public:
    std::optional<SharedTable> else_of(std::span<const SeqTransition> ts) {
        std::vector<const DescrTable*> key;
        for (const SeqTransition& t : ts)
            if (!t.is_else()) key.push_back(t.label.get());
        std::ranges::sort(key);
        key.erase(std::unique(key.begin(), key.end()), key.end());
        auto [it, added] = elses_.try_emplace(std::move(key));
        if (added) {
            it->second = else_label(ts);
            for (const SeqTransition& t : ts)
                if (!t.is_else()) keep_.push_back(t.label);
        }
        return it->second;
    }

    Inhabitation answer(const SharedTable& label) {
        auto [it, added] = answers_.try_emplace(label.get(), Inhabitation::undecided);
        if (added) {
            it->second = decide_table_inhabited(*label);
            keep_.push_back(label);
        }
        return it->second;
    }

private:
    std::map<std::vector<const DescrTable*>, std::optional<SharedTable>> elses_;
    std::unordered_map<const DescrTable*, Inhabitation> answers_;
    std::vector<SharedTable> keep_;  // the tables of the keys stay alive: no address is reused
};

}  // namespace

SeqAutomaton complement_seq_automaton(const SeqAutomaton& automaton) {
    size_t n = std::max<size_t>({automaton.accept.size(), automaton.states.size(), 1});
    for (const auto& ts : automaton.states)
        for (const SeqTransition& t : ts) n = std::max<size_t>(n, size_t(t.target) + 1);
    if (n >= VIRTUAL_SINK) internal_fault("a sequence automaton numbered every 32-bit state");
    const auto sink = static_cast<uint32_t>(n);
    SeqAutomaton out;
    out.states.resize(n);
    out.accept.resize(n);
    bool sink_used = false;
    for (uint32_t s = 0; s < n; ++s) {
        auto ts = automaton.transitions(s);
        out.states[s].assign(ts.begin(), ts.end());
        uint32_t else_target = VIRTUAL_SINK;
        for (const SeqTransition& t : ts) {
            if (!t.is_else()) continue;
            // Two else edges to different targets send one element two ways, and flipping the
            // accept bytes of such an automaton is no complement.
            if (else_target != VIRTUAL_SINK && else_target != t.target)
                internal_fault("complement of a nondeterministic sequence automaton");
            else_target = t.target;
        }
        if (else_target == VIRTUAL_SINK) {
            out.states[s].push_back(SeqTransition{nullptr, sink});
            sink_used = true;
        }
        out.accept[s] = automaton.accepts(s) ? 0 : 1;
    }
    if (sink_used) {
        out.states.push_back({SeqTransition{nullptr, sink}});
        out.accept.push_back(1);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Product

namespace {

// One operand state as the product reads it: its transitions, with an else edge to the
// rejecting sink added when it has none and its labels may leave something out.
struct OperandState {
    std::vector<SeqTransition> transitions;
    SharedTable else_table;  // the elements its else edges take
    Inhabitation else_answer = Inhabitation::undecided;
};

}  // namespace

std::optional<SeqAutomaton> combine_seq_automata(const SeqAutomaton& a, const SeqAutomaton& b,
                                                 TableOp op) {
    const bool meet = op == TableOp::meet;
    SeqAutomaton product;
    LabelMemo memo;
    StatePairQueue queue = start_pair_queue();
    size_t total = 0;
    while (queue.has_next()) {
        auto [i, j] = queue.take();
        const bool acc_a = a.accepts(i), acc_b = b.accepts(j);
        product.accept.push_back(meet ? (acc_a && acc_b) : (acc_a || acc_b));

        OperandState sa, sb;
        auto ta = a.transitions(i), tb = b.transitions(j);
        std::optional<SharedTable> ea = memo.else_of(ta);
        if (!ea) return std::nullopt;
        std::optional<SharedTable> eb = memo.else_of(tb);
        if (!eb) return std::nullopt;
        sa.else_table = std::move(*ea);
        sb.else_table = std::move(*eb);
        // When one else region is surely empty, the labels of the pairs cover every element and
        // the last of them can stand as the else edge.
        sa.else_answer = memo.answer(sa.else_table);
        const bool a_complete = has_else(ta);
        const bool b_complete = has_else(tb);
        if (sa.else_answer != Inhabitation::empty || !b_complete)
            sb.else_answer = memo.answer(sb.else_table);
        const bool e_holds =
            sa.else_answer == Inhabitation::empty || sb.else_answer == Inhabitation::empty;
        sa.transitions.assign(ta.begin(), ta.end());
        sb.transitions.assign(tb.begin(), tb.end());
        if (!a_complete && sa.else_answer != Inhabitation::empty)
            sa.transitions.push_back(SeqTransition{nullptr, VIRTUAL_SINK});
        if (!b_complete && sb.else_answer != Inhabitation::empty)
            sb.transitions.push_back(SeqTransition{nullptr, VIRTUAL_SINK});

        std::vector<SeqTransition> out;
        for (const SeqTransition& la : sa.transitions) {
            for (const SeqTransition& lb : sb.transitions) {
                OptionalTable label;
                if (!la.is_else() || !lb.is_else()) {
                    const SharedTable& left = la.is_else() ? sa.else_table : la.label;
                    const SharedTable& right = lb.is_else() ? sb.else_table : lb.label;
                    std::optional<SharedTable> met = meet_shared_tables(left, right);
                    if (!met) return std::nullopt;
                    if (surely_empty(*met)) continue;
                    label = std::move(*met);
                } else if (e_holds) {
                    continue;
                }
                std::optional<uint32_t> target = queue.find(la.target, lb.target);
                if (!target) {
                    if (queue.size() > MAX_PRODUCT_STATES) return std::nullopt;
                    if (!take_descr_step()) return std::nullopt;
                    target = queue.add(la.target, lb.target);
                }
                if (out.size() > MAX_PRODUCT_STATES) return std::nullopt;
                out.push_back(SeqTransition{std::move(label), *target});
            }
        }
        if (e_holds && !out.empty()) {
            std::ranges::stable_sort(out, transition_less);
            out.back().label = nullptr;
        }
        total += out.size();
        if (total > MAX_PRODUCT_TRANSITIONS) return std::nullopt;
        product.states.push_back(std::move(out));
    }
    std::optional<SeqAutomaton> det =
        determinize_seq_automaton(merge_parallel_transitions(std::move(product)));
    if (!det) return std::nullopt;
    return minimize_seq_automaton(std::move(*det));
}

// ---------------------------------------------------------------------------------------------
// Determinisation

namespace {

struct StateSetHash {
    size_t operator()(const std::vector<uint32_t>& set) const {
        MulRotHash h;
        h.add(set.size());
        for (uint32_t s : set) h.add(s);
        return h.finish();
    }
};

// One region of the elements a state set reads, and the members' targets for it. The rest
// region (what no member's label admits, which becomes the else edge) is kept as the list of
// the members' else regions instead of their meet: a label is narrowed by them one at a time,
// so every table built stays within the label, and two else regions, which hold whole kinds,
// are never met with each other.
struct Piece {
    OptionalTable label;  // absent on the rest region
    bool rest = false;
    std::vector<SharedTable> regions;  // the rest region: the else regions read so far
    std::vector<uint32_t> targets;
};

void add_targets(std::vector<uint32_t>& into, std::span<const uint32_t> more) {
    for (uint32_t t : more) {
        auto it = std::ranges::lower_bound(into, t);
        if (it == into.end() || *it != t) into.insert(it, t);
    }
}

// The elements of `t` inside the piece's region.
std::optional<SharedTable> narrow(const Piece& p, const SharedTable& t) {
    if (!p.rest) return meet_shared_tables(p.label, t);
    SharedTable acc = t;
    for (const SharedTable& r : p.regions) {
        std::optional<SharedTable> met = meet_shared_tables(acc, r);
        if (!met) return std::nullopt;
        acc = std::move(*met);
    }
    return acc;
}

// The regions of a set of two or more states: the product of the members' partitions of the
// elements into their labels and their else regions. Absent when a meet or an else label gives
// up or the pieces pass the per-state cap.
std::optional<std::vector<Piece>> pieces_of_set(const SeqAutomaton& a,
                                                std::span<const uint32_t> set, LabelMemo& memo) {
    std::vector<Piece> pieces(1);
    pieces[0].rest = true;  // no member read yet: every element, no target
    for (uint32_t member : set) {
        auto ts = a.transitions(member);
        std::vector<uint32_t> else_targets;
        for (const SeqTransition& t : ts)
            if (t.is_else()) add_targets(else_targets, std::span(&t.target, 1));
        std::optional<SharedTable> region = memo.else_of(ts);
        if (!region) return std::nullopt;
        std::vector<Piece> next;
        for (const Piece& p : pieces) {
            for (const SeqTransition& t : ts) {
                if (t.is_else()) continue;
                std::optional<SharedTable> label = narrow(p, t.label);
                if (!label) return std::nullopt;
                if (surely_empty(*label)) continue;
                Piece q{std::move(*label), false, {}, p.targets};
                add_targets(q.targets, std::span(&t.target, 1));
                next.push_back(std::move(q));
            }
            Piece q = p;
            add_targets(q.targets, else_targets);
            if (p.rest) {
                q.regions.push_back(*region);
            } else {
                std::optional<SharedTable> label = meet_shared_tables(p.label, *region);
                if (!label) return std::nullopt;
                if (surely_empty(*label)) continue;
                q.label = std::move(*label);
            }
            next.push_back(std::move(q));
            if (next.size() > size_t(MAX_PRODUCT_STATES) + 1) return std::nullopt;
        }
        pieces = std::move(next);
    }
    return pieces;
}

// Whether every else edge of a state, if it has any, leads to one target.
bool single_else_target(std::span<const SeqTransition> ts) {
    std::optional<uint32_t> target;
    for (const SeqTransition& t : ts) {
        if (!t.is_else()) continue;
        if (target && *target != t.target) return false;
        target = t.target;
    }
    return true;
}

}  // namespace

std::optional<SeqAutomaton> determinize_seq_automaton(SeqAutomaton automaton) {
    SeqAutomaton out;
    LabelMemo memo;
    std::vector<std::vector<uint32_t>> sets{{0}};
    std::unordered_map<std::vector<uint32_t>, uint32_t, StateSetHash> numbers{{{0}, 0}};
    size_t total = 0;
    for (size_t k = 0; k < sets.size(); ++k) {
        const std::vector<uint32_t> set = sets[k];
        bool accepting = false;
        for (uint32_t s : set) accepting = accepting || automaton.accepts(s);
        out.accept.push_back(accepting ? 1 : 0);

        // A single state whose else edges agree is deterministic already: its own transitions
        // are its regions.
        std::vector<Piece> pieces;
        if (set.size() == 1 && single_else_target(automaton.transitions(set[0]))) {
            for (const SeqTransition& t : automaton.transitions(set[0]))
                pieces.push_back(Piece{t.label, t.is_else(), {}, {t.target}});
        } else {
            std::optional<std::vector<Piece>> got = pieces_of_set(automaton, set, memo);
            if (!got) return std::nullopt;
            pieces = std::move(*got);
        }

        // One transition per target set: its labels joined, the else edge absorbing.
        std::vector<SeqTransition> merged;
        std::vector<std::vector<uint32_t>> merged_targets;
        std::map<std::vector<uint32_t>, size_t> first;
        for (Piece& p : pieces) {
            if (p.targets.empty()) continue;  // nothing follows: those elements are rejected
            auto [it, added] = first.try_emplace(p.targets, merged.size());
            if (!added) {
                SeqTransition& kept = merged[it->second];
                if (kept.is_else() || !p.label) {
                    kept.label = nullptr;
                    continue;
                }
                if (std::optional<SharedTable> j = join_shared_tables(kept.label, p.label)) {
                    kept.label = std::move(*j);
                    continue;
                }
            }
            merged.push_back(SeqTransition{p.label, 0});
            merged_targets.push_back(p.targets);
        }

        std::vector<SeqTransition> ts;
        for (size_t m = 0; m < merged.size(); ++m) {
            if (!merged[m].is_else() && memo.answer(merged[m].label) == Inhabitation::empty)
                continue;
            auto [it, added] = numbers.try_emplace(merged_targets[m], uint32_t(sets.size()));
            if (added) {
                if (sets.size() > MAX_PRODUCT_STATES) return std::nullopt;
                sets.push_back(merged_targets[m]);
            }
            if (ts.size() > MAX_PRODUCT_STATES) return std::nullopt;
            ts.push_back(SeqTransition{std::move(merged[m].label), it->second});
        }
        total += ts.size();
        if (total > MAX_PRODUCT_TRANSITIONS) return std::nullopt;
        out.states.push_back(std::move(ts));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Minimisation

namespace {

// The labels of one minimisation, each distinct content once. Id 0 is the else edge. Joins and
// emptiness answers are asked once per id (pair), so a failed join stays failed for the whole
// call and the refinement sees one signature per state and partition.
class LabelPool {
public:
    LabelPool() : tables_{nullptr}, answers_{Inhabitation::inhabited} {}

    uint32_t intern(const OptionalTable& t) {
        if (!t) return 0;
        auto [it, added] = ids_.try_emplace(t.get(), uint32_t(tables_.size()));
        if (added) {
            tables_.push_back(t);
            answers_.push_back(UNKNOWN);
        }
        return it->second;
    }

    const OptionalTable& table(uint32_t id) const { return tables_[id]; }

    // The joined label, or none when the join gave up; the else edge absorbs.
    std::optional<uint32_t> join(uint32_t a, uint32_t b) {
        if (a == 0 || b == 0) return 0u;
        if (a == b) return a;
        auto key = std::minmax(a, b);
        auto [it, added] = joins_.try_emplace(key);
        if (added) {
            if (std::optional<SharedTable> j =
                    join_shared_tables(tables_[key.first], tables_[key.second]))
                it->second = intern(*j);
        }
        return it->second;
    }

    bool surely_empty(uint32_t id) {
        if (id == 0) return false;
        if (answers_[id] == UNKNOWN) answers_[id] = decide_table_inhabited(*tables_[id]);
        return answers_[id] == Inhabitation::empty;
    }

    // Labels first by the table order, the else edge last.
    bool label_less(uint32_t a, uint32_t b) const {
        if (a == b) return false;
        if (a == 0 || b == 0) return b == 0;
        return cmp_descr_table(*tables_[a], *tables_[b]) < 0;
    }

private:
    static constexpr Inhabitation UNKNOWN = static_cast<Inhabitation>(255);
    struct ByContent {
        bool operator()(const DescrTable* a, const DescrTable* b) const {
            return a != b && cmp_descr_table(*a, *b) < 0;
        }
    };
    std::vector<OptionalTable> tables_;
    std::vector<Inhabitation> answers_;
    std::map<const DescrTable*, uint32_t, ByContent> ids_;
    std::map<std::pair<uint32_t, uint32_t>, std::optional<uint32_t>> joins_;
};

struct Edge {
    uint32_t target;
    uint32_t label;  // LabelPool id
};

// Transitions with one key merged (keyed by `key` of the target), surely empty labels dropped,
// sorted: labels by the table order then target, else edges last by target.
template <class Key>
std::vector<Edge> tidy_edges(std::span<const Edge> in, LabelPool& pool, Key key) {
    std::vector<Edge> keyed;
    keyed.reserve(in.size());
    for (const Edge& e : in) keyed.push_back(Edge{key(e.target), e.label});
    std::vector<Edge> kept =
        merge_parallel<Edge>(keyed, [&](uint32_t a, uint32_t b) { return pool.join(a, b); });
    std::erase_if(kept, [&](const Edge& e) { return pool.surely_empty(e.label); });
    auto less = [&](const Edge& a, const Edge& b) {
        if (a.label != b.label) {
            if (pool.label_less(a.label, b.label)) return true;
            if (pool.label_less(b.label, a.label)) return false;
        }
        return a.target < b.target;
    };
    std::ranges::stable_sort(kept, less);
    return kept;
}

using Signature = std::vector<std::pair<uint32_t, uint32_t>>;  // (class of target, label id)

// The members of each class as doubly linked lists over the states, so a state leaves its class
// in constant time and a member outside a given set is found by skipping only that set.
class ClassLists {
public:
    explicit ClassLists(size_t states) : next_(states, NONE), prev_(states, NONE) {}

    uint32_t count() const { return static_cast<uint32_t>(head_.size()); }
    size_t size(uint32_t c) const { return size_[c]; }

    uint32_t add_class() {
        head_.push_back(NONE);
        size_.push_back(0);
        return count() - 1;
    }

    void add(uint32_t c, uint32_t s) {
        while (c >= count()) add_class();
        next_[s] = head_[c];
        prev_[s] = NONE;
        if (head_[c] != NONE) prev_[head_[c]] = s;
        head_[c] = s;
        ++size_[c];
    }

    void move(uint32_t s, uint32_t from, uint32_t to) {
        if (prev_[s] != NONE)
            next_[prev_[s]] = next_[s];
        else
            head_[from] = next_[s];
        if (next_[s] != NONE) prev_[next_[s]] = prev_[s];
        --size_[from];
        add(to, s);
    }

    // A member of c whose flag is clear; the caller knows one exists.
    uint32_t first_not(uint32_t c, const std::vector<uint8_t>& flag) const {
        for (uint32_t s = head_[c]; s != NONE; s = next_[s])
            if (!flag[s]) return s;
        internal_fault("a class without the member its size promised");
    }

private:
    static constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> head_;
    std::vector<size_t> size_;
    std::vector<uint32_t> next_, prev_;
};

}  // namespace

SeqAutomaton minimize_seq_automaton(SeqAutomaton automaton) {
    size_t n = std::max<size_t>({automaton.accept.size(), automaton.states.size(), 1});
    for (const auto& ts : automaton.states)
        for (const SeqTransition& t : ts) n = std::max<size_t>(n, size_t(t.target) + 1);
    if (n >= VIRTUAL_SINK) internal_fault("a sequence automaton numbered every 32-bit state");

    // Merge per target, drop surely empty labels, sort.
    LabelPool pool;
    std::vector<std::vector<Edge>> edges(n);
    for (uint32_t s = 0; s < n; ++s) {
        std::vector<Edge> raw;
        for (const SeqTransition& t : automaton.transitions(s))
            raw.push_back(Edge{t.target, pool.intern(t.label)});
        edges[s] = tidy_edges(raw, pool, [](uint32_t t) { return t; });
    }

    // Partition refinement from accepting versus not. Each round computes the signatures of
    // the states whose successors moved in the round before, all against one snapshot of the
    // classes, and splits every class whose members no longer agree. A state none of whose
    // successors moved agrees with the other such states of its class (they agreed under the
    // previous classes, which their successors still have), so one of them stands for all and
    // a round costs what its candidates cost, not what their classes hold. Class numbers are
    // internal: the result is numbered breadth-first.
    std::vector<uint32_t> cls(n);
    ClassLists classes(n);
    {
        const bool first_accepts = automaton.accepts(0);
        for (uint32_t s = 0; s < n; ++s) {
            cls[s] = automaton.accepts(s) == first_accepts ? 0 : 1;
            classes.add(cls[s], s);
        }
    }
    std::vector<std::vector<uint32_t>> preds(n);
    for (uint32_t s = 0; s < n; ++s)
        for (const Edge& e : edges[s])
            if (preds[e.target].empty() || preds[e.target].back() != s)
                preds[e.target].push_back(s);

    // A state's transitions to one class merged as to one target, in a fixed order.
    auto signature = [&](uint32_t s) {
        std::vector<Edge> keyed;
        keyed.reserve(edges[s].size());
        for (const Edge& e : edges[s]) keyed.push_back(Edge{cls[e.target], e.label});
        Signature sig;
        for (const Edge& e :
             merge_parallel<Edge>(keyed, [&](uint32_t a, uint32_t b) { return pool.join(a, b); }))
            sig.emplace_back(e.target, e.label);
        std::ranges::sort(sig);
        return sig;
    };

    std::vector<uint32_t> candidates(n);
    for (uint32_t s = 0; s < n; ++s) candidates[s] = s;
    std::vector<uint8_t> is_candidate(n, 0);
    while (!candidates.empty()) {
        for (uint32_t s : candidates) is_candidate[s] = 1;
        // The candidates of each class, in state order, and the signatures of the round.
        std::map<uint32_t, std::vector<uint32_t>> by_class;
        for (uint32_t s : candidates) by_class[cls[s]].push_back(s);
        std::unordered_map<uint32_t, Signature> sigs;
        std::unordered_map<uint32_t, Signature> bases;
        for (const auto& [d, cands] : by_class) {
            for (uint32_t s : cands) sigs.emplace(s, signature(s));
            if (cands.size() < classes.size(d))
                bases.emplace(d, signature(classes.first_not(d, is_candidate)));
        }

        std::vector<uint32_t> moved;
        for (const auto& [d, cands] : by_class) {
            // Groups of candidates by signature; those agreeing with the rest of the class (or,
            // when all are candidates, the first group) keep the class.
            auto base = bases.find(d);
            std::vector<std::pair<const Signature*, std::vector<uint32_t>>> groups;
            for (uint32_t s : cands) {
                const Signature& sig = sigs.at(s);
                if (base != bases.end() && sig == base->second) continue;
                auto g =
                    std::ranges::find_if(groups, [&](const auto& x) { return *x.first == sig; });
                if (g == groups.end())
                    groups.emplace_back(&sig, std::vector<uint32_t>{s});
                else
                    g->second.push_back(s);
            }
            for (size_t g = base == bases.end() ? 1 : 0; g < groups.size(); ++g) {
                const uint32_t c = classes.add_class();
                for (uint32_t s : groups[g].second) {
                    classes.move(s, cls[s], c);
                    cls[s] = c;
                    moved.push_back(s);
                }
            }
        }
        for (uint32_t s : candidates) is_candidate[s] = 0;
        candidates.clear();
        for (uint32_t s : moved)
            candidates.insert(candidates.end(), preds[s].begin(), preds[s].end());
        std::ranges::sort(candidates);
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }

    // Quotient: each class takes the accept byte and transitions of its last state.
    const uint32_t m = classes.count();
    std::vector<uint32_t> last(m);
    for (uint32_t s = 0; s < n; ++s) last[cls[s]] = s;
    std::vector<std::vector<Edge>> q_edges(m);
    std::vector<uint8_t> q_accept(m);
    for (uint32_t c = 0; c < m; ++c) {
        q_accept[c] = automaton.accepts(last[c]) ? 1 : 0;
        q_edges[c] = tidy_edges(edges[last[c]], pool, [&](uint32_t t) { return cls[t]; });
    }

    // Breadth-first numbering from the start's class, transitions in their sorted order.
    std::vector<uint32_t> number(m, VIRTUAL_SINK);
    std::vector<uint32_t> order{cls[0]};
    number[cls[0]] = 0;
    for (size_t k = 0; k < order.size(); ++k)
        for (const Edge& e : q_edges[order[k]])
            if (number[e.target] == VIRTUAL_SINK) {
                number[e.target] = static_cast<uint32_t>(order.size());
                order.push_back(e.target);
            }
    SeqAutomaton out;
    out.states.resize(order.size());
    out.accept.resize(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        out.accept[k] = q_accept[order[k]];
        for (const Edge& e : q_edges[order[k]])
            out.states[k].push_back(SeqTransition{pool.table(e.label), number[e.target]});
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Emptiness

namespace {

bool search(const SeqAutomaton& automaton, SeqSearch mode, LabelMemo& memo) {
    std::deque<uint32_t> queue{0};
    std::unordered_set<uint32_t> visited;
    while (!queue.empty()) {
        const uint32_t s = queue.front();
        queue.pop_front();
        if (!visited.insert(s).second) continue;
        if (automaton.accepts(s)) return true;
        auto ts = automaton.transitions(s);
        const std::optional<SharedTable> rest = memo.else_of(ts);
        const Inhabitation rest_answer = rest ? memo.answer(*rest) : Inhabitation::undecided;
        for (const SeqTransition& t : ts) {
            const Inhabitation answer = t.is_else() ? rest_answer : memo.answer(t.label);
            const bool take = mode == SeqSearch::sure ? answer == Inhabitation::inhabited
                                                      : answer != Inhabitation::empty;
            if (take) queue.push_back(t.target);
        }
    }
    return false;
}

}  // namespace

bool seq_automaton_inhabited(const SeqAutomaton& automaton, SeqSearch mode) {
    LabelMemo memo;
    return search(automaton, mode, memo);
}

Inhabitation seq_atom_inhabited(const SeqAutomaton& automaton) {
    LabelMemo memo;
    if (search(automaton, SeqSearch::sure, memo)) return Inhabitation::inhabited;
    if (search(automaton, SeqSearch::possible, memo)) return Inhabitation::undecided;
    return Inhabitation::empty;
}

}  // namespace kestrune::descr
