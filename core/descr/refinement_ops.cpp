// Refinement parts: negation by De Morgan, products of unions, the normal form and the
// satisfiability tests.
//
// A refinement part is kept as a disjunction of conjunctions (DNF). Negating one conjunction is
// cheap and exact (one single-literal Refinement per literal), so the positive form of a negated
// union is the product of the negations of its members, and the meet of two unions is their
// pairwise product. Products can grow as the product of their sizes; they are bounded two ways:
// every pair costs one step of the thread's descriptor budget, and an accumulator that has
// grown past 255 Refinements is normalised before the next pair, giving up when more than
// `MAX_LINES` survive. The normal form never tries to prove two different conjunctions
// equivalent: it drops always-true literals, classes implied by other classes, conjunctions that
// surely hold for no value, and exact duplicates, then sorts. What it cannot decide it keeps, so
// every simplification here is exact and only the give-ups lose precision.
//
// Satisfiability looks at the class literals (an excluded class that is a required class or its
// ancestor; two required classes with unrelated, different builtin bases, which no Python class
// can combine) and at attributes that must exist with a value of a table that is surely empty.
// Excluded classes beyond that first test and optional attributes are never reasons for
// emptiness.
#include "core/descr/refinement_ops.h"

#include <algorithm>
#include <utility>

#include "core/descr/budget.h"
#include "core/descr/order.h"
#include "core/descr/set_ops.h"
#include "core/descr/table_ops.h"

namespace kestrune::descr {

using relate::ClassInfo;
using relate::Inhabitation;

namespace {

bool has_builtin_base(const ClassInfo& c) { return c.builtin_base != relate::BuiltinBase::none; }

// The excluded class e rules out every instance of the required class c.
bool excludes_required(const ClassInfo& e, const ClassInfo& c) {
    return e.own_id == c.own_id || c.has_ancestor(e.own_id);
}

// The classes of `set` that no other member implies. `implied(c, d)` says that d makes c
// redundant; every test runs against the set as given.
template <typename Implied>
ClassSet prune_classes(const ClassSet& set, Implied implied) {
    if (set.size() < 2) return set;
    ClassSet kept;
    for (const ClassInfo& c : set) {
        bool redundant = std::ranges::any_of(
            set, [&](const ClassInfo& d) { return d.own_id != c.own_id && implied(c, d); });
        if (!redundant) kept.insert(c);
    }
    return kept;
}

// Appends the conjunction of each a of `acc` with each n of `factors`, pair by pair, one budget
// step per pair and the accumulator normalised whenever more than 255 have gathered. The shared
// product loop of refinement meets and of the positive form of negated parts.
bool append_products(std::span<const Refinement> acc, std::span<const Refinement> factors,
                     RefinementUnion& out) {
    for (const Refinement& a : acc) {
        for (const Refinement& n : factors) {
            if (!take_descr_step()) return false;
            if (out.size() > MAX_LINES - 1) {
                std::optional<RefinementUnion> compact = simplify_refinement_union(std::move(out));
                if (!compact) return false;
                out = std::move(*compact);
            }
            std::optional<Refinement> r = conjoin_refinements(a, n);
            if (!r) return false;
            out.push_back(std::move(*r));
        }
    }
    return true;
}

bool refinements_equal(const Refinement& a, const Refinement& b) {
    return attribute_map_eq(a.attributes, b.attributes) &&
           class_set_eq(a.required_classes, b.required_classes) &&
           class_set_eq(a.excluded_classes, b.excluded_classes);
}

}  // namespace

RefinementUnion class_refinement(ClassInfo info) {
    Refinement r;
    r.required_classes.insert(std::move(info));
    RefinementUnion out;
    out.push_back(std::move(r));
    return out;
}

RefinementUnion negate_refinement(const Refinement& r) {
    RefinementUnion out;
    out.reserve(r.attributes.size() + r.required_classes.size() + r.excluded_classes.size());
    for (const auto& [name, literal] : r.attributes) {
        // Outside the table, or (when it was optional) lacking the attribute altogether; an absent
        // table is every value, so only the lack of the attribute remains.
        SharedTable outside =
            literal.table ? complement_shared_table(literal.table) : empty_shared_table();
        Refinement n;
        n.attributes.emplace(name, AttributeLiteral{std::move(outside), !literal.optional});
        out.push_back(std::move(n));
    }
    for (const ClassInfo& c : r.required_classes) {
        Refinement n;
        n.excluded_classes.insert(c);
        out.push_back(std::move(n));
    }
    for (const ClassInfo& c : r.excluded_classes) {
        Refinement n;
        n.required_classes.insert(c);
        out.push_back(std::move(n));
    }
    return out;
}

ClassSet union_class_sets(const ClassSet& a, const ClassSet& b) {
    ClassSet out = a;
    for (const ClassInfo& c : b) out.insert(c);  // a's record wins on a shared id
    return out;
}

std::optional<Refinement> conjoin_refinements(const Refinement& a, const Refinement& b) {
    Refinement out;
    out.attributes = a.attributes;
    for (const auto& [name, literal] : b.attributes) {
        auto it = out.attributes.find(name);
        if (it == out.attributes.end()) {
            out.attributes.emplace(name, literal);
            continue;
        }
        std::optional<OptionalTable> met = meet_optional_tables(it->second.table, literal.table);
        if (!met) return std::nullopt;
        it->second.table = std::move(*met);
        it->second.optional = it->second.optional && literal.optional;
    }
    out.required_classes = union_class_sets(a.required_classes, b.required_classes);
    out.excluded_classes = union_class_sets(a.excluded_classes, b.excluded_classes);
    return out;
}

std::optional<RefinementUnion> positive_refinements(std::span<const Refinement> refinements,
                                                    bool negated) {
    if (!negated) return RefinementUnion(refinements.begin(), refinements.end());
    RefinementUnion acc(1);  // true
    for (const Refinement& r : refinements) {
        RefinementUnion negation = negate_refinement(r);
        RefinementUnion next;
        if (!append_products(acc, negation, next)) return std::nullopt;
        std::optional<RefinementUnion> simplified = simplify_refinement_union(std::move(next));
        if (!simplified) return std::nullopt;
        acc = std::move(*simplified);
    }
    return acc;
}

bool refinement_classes_conflict(const Refinement& r) {
    if (r.required_classes.empty()) return false;
    for (const ClassInfo& c : r.required_classes)
        for (const ClassInfo& e : r.excluded_classes)
            if (excludes_required(e, c)) return true;
    for (const ClassInfo& c : r.required_classes) {
        if (!has_builtin_base(c)) continue;
        for (const ClassInfo& d : r.required_classes) {
            if (d.own_id <= c.own_id || !has_builtin_base(d)) continue;
            if (c.builtin_base != d.builtin_base && !c.has_ancestor(d.own_id) &&
                !d.has_ancestor(c.own_id))
                return true;
        }
    }
    return false;
}

bool refinement_unsatisfiable(const Refinement& r) {
    if (refinement_classes_conflict(r)) return true;
    for (const auto& [name, literal] : r.attributes)
        if (!literal.optional && literal.table &&
            decide_table_inhabited(*literal.table) == Inhabitation::empty)
            return true;
    return false;
}

std::optional<RefinementUnion> simplify_refinement_union(RefinementUnion refinements) {
    RefinementUnion out;
    for (Refinement& r : refinements) {
        std::erase_if(r.attributes, [](const auto& entry) {
            return entry.second.optional && !entry.second.table;
        });
        // An instance of d is an instance of each of d's ancestors: keep the most derived.
        r.required_classes = prune_classes(
            r.required_classes,
            [](const ClassInfo& c, const ClassInfo& d) { return d.has_ancestor(c.own_id); });
        // Not an instance of d implies not an instance of any class derived from d: keep the
        // most basic.
        r.excluded_classes = prune_classes(
            r.excluded_classes,
            [](const ClassInfo& c, const ClassInfo& d) { return c.has_ancestor(d.own_id); });
        if (refinement_unsatisfiable(r)) continue;
        if (std::ranges::any_of(out, [&](const Refinement& k) { return refinements_equal(k, r); }))
            continue;
        out.push_back(std::move(r));
    }
    if (out.size() > MAX_LINES) return std::nullopt;
    // No two members are equal, so every sorting algorithm gives the same order.
    std::ranges::stable_sort(out, lt_refinement);
    return out;
}

Inhabitation refinement_union_status(std::span<const Refinement> refinements, bool negated) {
    std::optional<RefinementUnion> positive = positive_refinements(refinements, negated);
    if (!positive) return Inhabitation::undecided;
    Inhabitation status = Inhabitation::empty;
    for (const Refinement& r : *positive) {
        if (refinement_classes_conflict(r)) continue;
        bool empty = false;
        bool unsure = false;
        for (const auto& [name, literal] : r.attributes) {
            if (literal.optional || !literal.table) continue;
            Inhabitation t = decide_table_inhabited(*literal.table);
            if (t == Inhabitation::empty) {
                empty = true;
                break;
            }
            if (t == Inhabitation::undecided) unsure = true;
        }
        if (empty) continue;
        if (r.required_classes.size() <= 1 && !unsure) return Inhabitation::inhabited;
        status = Inhabitation::undecided;
    }
    return status;
}

std::optional<RefinementUnion> meet_refinement_unions(std::span<const Refinement> lhs,
                                                      std::span<const Refinement> rhs) {
    RefinementUnion acc;
    if (!append_products(lhs, rhs, acc)) return std::nullopt;
    return simplify_refinement_union(std::move(acc));
}

}  // namespace kestrune::descr
