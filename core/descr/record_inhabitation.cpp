// Whether a record line, or a record atom, holds a dict that Python can build.
//
// A line is empty when a required key can hold no value, when some existence demand has no key
// that could meet it, or when two keys every dict of the line must hold are twins (false and 0,
// true and 1 are one dict key, so no dict holds both). Those are the proofs of emptiness, made
// demand by demand: each demand's candidate keys (the named keys of its kind it does not exclude,
// then an unnamed key of the kind) are tested alone, and a demand whose only possible key is a
// named one forces that key into every dict.
//
// Testing demands one by one is not enough to prove a line inhabited: two demands may only be met
// through one key, with values in disjoint tables, or through two twin keys, and an unnamed key of
// a finite kind (None, the two bools) may not be left at all. So "inhabited" is answered only
// after a dict has been put together: every demand is given a key (a named key, a concrete unnamed
// None or bool key, or a fresh key of an unbounded kind, which conflicts with nothing), a key
// given to several demands must hold one value in all their tables and its own, and no two keys
// given or required are twins. A small depth-first search over the demands looks for that
// assignment; it stops after `MAX_KEY_SEARCH_STEPS` trials, and a search that finds nothing, or
// stops, answers undecided rather than empty.
//
// Nothing here gives up: a table meet that gives up, or a table whose own test is undecided,
// makes the candidate concerned undecided. The budget is spent through the table meets and the
// emptiness tests of the value tables.
#include <algorithm>
#include <map>
#include <utility>

#include "core/descr/record.h"
#include "core/descr/table_ops.h"
#include "core/descr/unions.h"

namespace kestrune::descr {

using relate::Inhabitation;

namespace {

// Trials of the assignment search before it answers undecided.
constexpr size_t MAX_KEY_SEARCH_STEPS = 256;

// A value table met with a demand's table; absent (any value) when both are absent. The outer
// optional is a give-up of the meet.
std::optional<OptionalTable> met_table(const OptionalTable& candidate,
                                       const OptionalTable& demand) {
    if (!candidate) return demand;
    if (!demand) return candidate;
    std::optional<SharedTable> met = meet_shared_tables(candidate, demand);
    if (!met) return std::nullopt;
    return OptionalTable(std::move(*met));
}

Inhabitation optional_inhabited(const OptionalTable& t) {
    return t ? decide_table_inhabited(*t) : Inhabitation::inhabited;
}

// One way to meet a demand, tested alone: the key's table met with the demand's, and its answer.
struct Trial {
    Inhabitation answer = Inhabitation::undecided;
    OptionalTable table;  // the met table, when the meet did not give up
};

Trial try_table(const OptionalTable& candidate, const OptionalTable& demand) {
    std::optional<OptionalTable> table = met_table(candidate, demand);
    if (!table) return Trial{};
    Inhabitation answer = optional_inhabited(*table);
    return Trial{answer, std::move(*table)};
}

// The candidates of one demand: its named keys first, then what an unnamed key of its kind
// offers. Each candidate is tried at most once per line test.
class DemandCandidates {
public:
    DemandCandidates(const RecordLine& line, const ExistsEntry& entry)
        : line_(line), entry_(entry), named_(record_keys_for_entry(line, entry)) {}

    size_t named_count() const { return named_.size(); }
    const RecordKey& named_key(size_t i) const { return named_[i]; }

    const Trial& named_trial(size_t i) {
        if (named_trials_.size() <= i) named_trials_.resize(named_.size());
        std::optional<Trial>& t = named_trials_[i];
        if (!t) t = try_table(line_.named.at(named_[i]).table, entry_.table);
        return *t;
    }

    const Trial& catch_all_trial() {
        if (!catch_all_trial_)
            catch_all_trial_ = try_table(line_.catch_alls[entry_.slot].table, entry_.table);
        return *catch_all_trial_;
    }

    // Whether the demand counts an unnamed key among its candidates in the proof of emptiness:
    // always, except for a None demand excluding None and a bool demand excluding both bools.
    bool counts_unnamed() const {
        if (entry_.slot == 0) return !entry_.excluded.contains(RecordKey::none());
        if (entry_.slot == 1)
            return !entry_.excluded.contains(RecordKey::of_bool(false)) ||
                   !entry_.excluded.contains(RecordKey::of_bool(true));
        return true;
    }

    // The unnamed keys of a finite kind a dict could use for the demand: None, or the bools, that
    // the line does not name and the demand does not exclude.
    std::vector<RecordKey> finite_unnamed_keys() const {
        std::vector<RecordKey> keys;
        if (entry_.slot == 0)
            keys.push_back(RecordKey::none());
        else if (entry_.slot == 1)
            keys = {RecordKey::of_bool(false), RecordKey::of_bool(true)};
        std::erase_if(keys, [&](const RecordKey& k) {
            return line_.named.contains(k) || entry_.excluded.contains(k);
        });
        return keys;
    }

    // Whether an unnamed key of the demand's kind can always be made up fresh: every kind but
    // None and bool has unboundedly many keys.
    bool unbounded_kind() const { return entry_.slot >= 2; }

    const ExistsEntry& entry() const { return entry_; }

private:
    const RecordLine& line_;
    const ExistsEntry& entry_;
    std::vector<RecordKey> named_;
    std::vector<std::optional<Trial>> named_trials_;
    std::optional<Trial> catch_all_trial_;
};

// What the demand-by-demand walk found for one demand.
struct DemandAnswer {
    Inhabitation answer = Inhabitation::empty;
    std::optional<RecordKey> forced;  // the one key every dict of the line must use for it
};

DemandAnswer walk_demand(DemandCandidates& c) {
    size_t examined = 0, not_empty = 0;
    std::optional<RecordKey> last_not_empty;  // a named key, or none for the unnamed candidate
    bool undecided = false, found = false;
    const size_t total = c.named_count() + (c.counts_unnamed() ? 1 : 0);
    for (size_t i = 0; i < total && !found; ++i) {
        const bool named = i < c.named_count();
        Inhabitation a = named ? c.named_trial(i).answer : c.catch_all_trial().answer;
        ++examined;
        if (a == Inhabitation::empty) continue;
        ++not_empty;
        last_not_empty = named ? std::optional<RecordKey>(c.named_key(i)) : std::nullopt;
        if (a == Inhabitation::inhabited)
            found = true;
        else
            undecided = true;
    }
    DemandAnswer out;
    out.answer = found       ? Inhabitation::inhabited
                 : undecided ? Inhabitation::undecided
                             : Inhabitation::empty;
    if (examined == total && not_empty == 1 && last_not_empty) out.forced = last_not_empty;
    return out;
}

// The search for a dict: each demand without a fresh key given a concrete key, with the tables
// met where keys are shared and no twins among the keys in use.
class KeyAssignment {
public:
    explicit KeyAssignment(const RecordLine& line) {
        for (const auto& [key, value] : line.named)
            if (!value.optional) in_use_.emplace(key, value.table);
    }

    // A concrete way to meet a demand: a key, the table it offers alone, and that trial.
    struct Option {
        RecordKey key;
        const Trial* alone;
    };

    void add_demand(const ExistsEntry& entry, std::vector<Option> options) {
        demands_.push_back(Demand{&entry, std::move(options)});
    }

    // True when an assignment exists; false when none does or the search stopped early.
    bool search() { return place(0); }

private:
    struct Demand {
        const ExistsEntry* entry;
        std::vector<Option> options;
    };

    bool twin_in_use(const RecordKey& key) const {
        std::optional<RecordKey> twin = key.twin();
        return twin && in_use_.contains(*twin);
    }

    bool place(size_t i) {
        if (i == demands_.size()) return true;
        if (descr_stack_exhausted()) return false;  // one level per demand: a stop, not a proof
        const Demand& d = demands_[i];
        for (const Option& option : d.options) {
            if (++steps_ > MAX_KEY_SEARCH_STEPS) return false;
            if (twin_in_use(option.key)) continue;
            auto used = in_use_.find(option.key);
            if (used == in_use_.end()) {
                auto it = in_use_.emplace(option.key, option.alone->table).first;
                if (place(i + 1)) return true;
                in_use_.erase(it);
                if (steps_ > MAX_KEY_SEARCH_STEPS) return false;
                continue;
            }
            // The key already holds a value for the required key or other demands: that value
            // must lie in this demand's table as well.
            Trial shared = try_table(used->second, d.entry->table);
            if (shared.answer != Inhabitation::inhabited) continue;
            OptionalTable before = std::exchange(used->second, std::move(shared.table));
            if (place(i + 1)) return true;
            used->second = std::move(before);
            if (steps_ > MAX_KEY_SEARCH_STEPS) return false;
        }
        return false;
    }

    std::map<RecordKey, OptionalTable> in_use_;  // key -> the table its one value must lie in
    std::vector<Demand> demands_;
    size_t steps_ = 0;
};

// Whether a dict of the line can be put together, every demand given a key.
bool dict_can_be_built(const RecordLine& line, std::vector<DemandCandidates>& demands) {
    KeyAssignment search(line);
    for (DemandCandidates& c : demands) {
        if (c.unbounded_kind() && c.catch_all_trial().answer == Inhabitation::inhabited)
            continue;  // a fresh key of the kind, which no other key can collide with
        std::vector<KeyAssignment::Option> options;
        for (size_t i = 0; i < c.named_count(); ++i) {
            const Trial& t = c.named_trial(i);
            if (t.answer == Inhabitation::inhabited) options.push_back({c.named_key(i), &t});
        }
        if (!c.unbounded_kind()) {
            const Trial& t = c.catch_all_trial();
            if (t.answer == Inhabitation::inhabited)
                for (RecordKey& k : c.finite_unnamed_keys()) options.push_back({std::move(k), &t});
        }
        if (options.empty()) return false;
        search.add_demand(c.entry(), std::move(options));
    }
    return search.search();
}

}  // namespace

Inhabitation record_line_inhabited(const RecordLine& line) {
    std::vector<RecordKey> must_have;
    for (const auto& [key, value] : line.named)
        if (!value.optional) must_have.push_back(key);

    std::vector<DemandCandidates> demands;
    demands.reserve(line.exists.size());
    std::vector<Inhabitation> demand_answers;
    demand_answers.reserve(line.exists.size());
    for (const ExistsEntry& entry : line.exists) {
        DemandCandidates& c = demands.emplace_back(line, entry);
        DemandAnswer a = walk_demand(c);
        demand_answers.push_back(a.answer);
        if (a.forced) must_have.push_back(std::move(*a.forced));
    }

    for (size_t i = 0; i < must_have.size(); ++i)
        if (has_twin_key(std::span(must_have).subspan(i + 1), must_have[i]))
            return Inhabitation::empty;

    bool undecided = false;
    for (const auto& [key, value] : line.named) {
        if (value.optional || !value.table) continue;
        Inhabitation t = decide_table_inhabited(*value.table);
        if (t == Inhabitation::empty) return t;
        if (t == Inhabitation::undecided) undecided = true;
    }
    for (Inhabitation a : demand_answers) {
        if (a == Inhabitation::empty) return a;
        if (a == Inhabitation::undecided) undecided = true;
    }
    if (undecided) return Inhabitation::undecided;
    return dict_can_be_built(line, demands) ? Inhabitation::inhabited : Inhabitation::undecided;
}

Inhabitation record_atom_inhabited(const RecordAtom& atom) {
    std::optional<std::vector<RecordLine>> lines = normalize_record_atom(atom);
    if (!lines) return Inhabitation::undecided;
    return any_inhabited(*lines, record_line_inhabited);
}

}  // namespace kestrune::descr
