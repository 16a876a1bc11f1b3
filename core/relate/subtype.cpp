// The structural subtype decision and its case procedures.
//
// `decide_subtype` is a fixed, ordered list of rules; the first that applies decides, and most
// recurse on parts of the two nodes. The cheap rules come first (identity, budget, region
// masks, structural equality, the assumption stack), then literal lists, then the set
// operators on either side, then the rules by the right-hand kind, and last a leaf rule that
// asks the oracle. Recursion through back edges is made finite by coinduction: a pair met again
// while its own decision is open counts as proved, which is sound because recursive schemas are
// contractive (every cycle passes a constructor) and values are finite.
//
// Soundness both ways is kept by construction rather than by care at each rule:
// - every refutation goes through `refute_if_inhabited`, which owes the proof that the left
//   side has a value at all: a reason to refute that meets an empty or undecidable left side
//   answers proved or undecided instead;
// - every undecided rule goes through `settle_undecided`, which still proves the inclusion
//   when the left side is empty or the right side covers every value;
// - a declined oracle question, a spent budget or a call nested too deeply is undecided, and
//   undecided never turns into a verdict on its own.
//
// Limits: this procedure reasons about shapes, literal sets, bounds and lengths; it does not
// compare patterns, predicates or the values of int ranges against each other beyond the
// implications of bounds. Those questions stay undecided here and go on to the descriptor
// tables.
#include "core/relate/subtype.h"

#include <algorithm>
#include <optional>

#include "core/ir/normal_form.h"
#include "core/relate/classify.h"
#include "core/relate/inhabit.h"
#include "core/relate/region.h"

namespace kestrune::relate {

using ir::Constraint;
using ir::ConstraintKind;
using ir::NodeKind;
using ir::RecordField;
using ir::SchemaNode;

namespace {

// The rules live in functions of their own that are never inlined into `decide_subtype`, so a
// nesting level of the recursion carries only the frame of the rule it is in, not the locals of
// every rule at once.

constexpr Decision PROVED = Decision::proved;
constexpr Decision REFUTED = Decision::refuted;
constexpr Decision UNDECIDED = Decision::undecided;

Decision from_inhabitation(Inhabitation i) {
    switch (i) {
        case Inhabitation::empty:
            return PROVED;
        case Inhabitation::inhabited:
            return REFUTED;
        default:
            return UNDECIDED;
    }
}

// A rule has found a reason why lhs cannot be a subset; it still owes a value of lhs.
Decision refute_if_inhabited(const SchemaNode& lhs, RelationContext& ctx) {
    if (trivially_inhabited(lhs)) return REFUTED;
    return from_inhabitation(inhabited_fresh(lhs, ctx));
}

// The last try after an undecided rule: an empty lhs, or an rhs covering every value.
[[gnu::noinline]] Decision settle_undecided(const SchemaNode& lhs, const SchemaNode& rhs,
                                            RelationContext& ctx) {
    if (inhabited_fresh(lhs, ctx) == Inhabitation::empty) return PROVED;
    if (rhs.kind == NodeKind::Union) {
        RegionMask covered = 0;
        bool all_masked = true;
        for (const auto& m : rhs.member_nodes()) {
            auto mask = region_mask(m);
            if (!mask) {
                all_masked = false;
                continue;
            }
            covered |= *mask;
            if (covered == ALL_REGIONS) return PROVED;
        }
        if (all_masked) return UNDECIDED;
        std::vector<SchemaNode> complements;
        complements.reserve(rhs.member_nodes().size());
        for (const auto& m : rhs.member_nodes()) complements.push_back(ir::complement_of(m));
        SchemaNode outside = ir::meet_nodes(std::move(complements), ctx.definitions);
        return inhabited_fresh(outside, ctx) == Inhabitation::empty ? PROVED : UNDECIDED;
    }
    auto mask = region_mask(rhs);
    return mask && *mask == ALL_REGIONS ? PROVED : UNDECIDED;
}

Decision conclude(Decision r, const SchemaNode& lhs, const SchemaNode& rhs, RelationContext& ctx) {
    switch (r) {
        case PROVED:
            return PROVED;
        case REFUTED:
            return refute_if_inhabited(lhs, ctx);
        default:
            return settle_undecided(lhs, rhs, ctx);
    }
}

Decision conclude_strictly(Decision r, const SchemaNode& lhs, RelationContext& ctx) {
    return r == REFUTED ? refute_if_inhabited(lhs, ctx) : r;
}

bool is_collection(const SchemaNode& n) {
    return n.kind == NodeKind::Sequence || n.kind == NodeKind::Set;
}

bool is_text_clause_key(const SchemaNode& key) {
    return key.kind == NodeKind::Anything || key.kind == NodeKind::Str;
}

// The regions no value of the rhs's kind lies in, for the masks of the leaf rules.
std::optional<RegionMask> outside_mask_of_shape(ShapeClass s) {
    switch (s) {
        case ShapeClass::none_type:
            return 126;
        case ShapeClass::bool_type:
            return 125;
        case ShapeClass::int_type:
            return 121;
        case ShapeClass::float_type:
            return 119;
        case ShapeClass::str_type:
            return 111;
        case ShapeClass::bytes_type:
            return 95;
        case ShapeClass::list_type:
        case ShapeClass::tuple_type:
        case ShapeClass::set_type:
        case ShapeClass::frozenset_type:
        case ShapeClass::dict_type:
            return 63;
        default:
            return std::nullopt;
    }
}

std::optional<RegionMask> outside_mask(const SchemaNode& rhs, Oracle& oracle) {
    switch (rhs.kind) {
        case NodeKind::None:
        case NodeKind::Bool:
        case NodeKind::Int:
        case NodeKind::Float:
        case NodeKind::Str:
        case NodeKind::Bytes:
        case NodeKind::Literal:
        case NodeKind::Sequence:
        case NodeKind::Set:
        case NodeKind::Record:
        case NodeKind::Refinement:
            return outside_mask_of_shape(node_value_kind(rhs, oracle));
        default:
            return std::nullopt;
    }
}

bool masks_share(std::optional<RegionMask> a, std::optional<RegionMask> b) {
    return a && b && (*a & *b) != 0;
}

// Whether some builtin type of a shape other than the complemented kind lies outside class C:
// its exact instances are then values of the complement that are not instances of C.
bool complement_escapes_class(const SchemaNode& complement, uint64_t cls, RelationContext& ctx) {
    ShapeClass k = node_value_kind(complement.inner(), ctx.oracle);
    if (k == ShapeClass::no_shape) return false;
    bool int_like = k == ShapeClass::bool_type || k == ShapeClass::int_type;
    for (uint8_t s = 0; s <= static_cast<uint8_t>(ShapeClass::dict_type); ++s) {
        auto shape = static_cast<ShapeClass>(s);
        if (shape == k) continue;
        if (int_like && (shape == ShapeClass::bool_type || shape == ShapeClass::int_type)) continue;
        if (ctx.oracle.kind_within_class(shape, cls) == OracleAnswer::no) return true;
    }
    return false;
}

// True only when the node admits no object of a fresh class that derives from object alone,
// whatever its `__class__` names and whatever attributes it holds: the kinds, literals,
// sequences, sets and records test the value's own type.
bool admits_no_fresh_object(const SchemaNode& node, RelationContext& ctx) {
    DepthScope depth(ctx);
    if (!depth.entered()) return false;
    NullOracle blind;
    auto typed = [&](const SchemaNode& n) {
        return n.kind == NodeKind::Nothing || n.kind == NodeKind::Literal ||
               node_value_kind(n, blind) != ShapeClass::no_shape;
    };
    if (typed(node)) return true;
    switch (node.kind) {
        case NodeKind::Union:
            for (const auto& m : node.member_nodes())
                if (!admits_no_fresh_object(m, ctx)) return false;
            return true;
        case NodeKind::Intersection:
            for (const auto& m : node.member_nodes())
                if (admits_no_fresh_object(m, ctx)) return true;
            return false;
        case NodeKind::Refinement:
            return admits_no_fresh_object(node.base(), ctx);
        case NodeKind::BackEdge:
            // One step into the definition: a recursion whose body is a shape of its own.
            return node.word < ctx.definitions.size() && typed(ctx.definitions[node.word]);
        default:
            return false;
    }
}

// A one-pair memo: sequences and records often compare the same item pair many times over.
class PairMemo {
public:
    Decision decide(const SchemaNode& l, const SchemaNode& r, RelationContext& ctx,
                    AssumptionStack& assumptions) {
        if (last_l_ && ir::nodes_equal(*last_l_, l) && ir::nodes_equal(*last_r_, r)) return last_;
        last_ = decide_subtype(l, r, ctx, assumptions);
        last_l_ = &l;
        last_r_ = &r;
        return last_;
    }

private:
    const SchemaNode* last_l_ = nullptr;
    const SchemaNode* last_r_ = nullptr;
    Decision last_ = UNDECIDED;
};

// Finds a left field by key for a run of right keys: one merge walk when both field lists are
// sorted (the normal form keeps them so), a linear search once disorder has been seen.
class FieldFinder {
public:
    FieldFinder(std::span<const RecordField> left, std::span<const RecordField> right)
        : left_(left), right_(right) {}

    const RecordField* find(std::string_view key) {
        if (mode_ == Mode::linear) return linear(key);
        while (cursor_ < left_.size()) {
            int c = ir::cmp_key_text(left_[cursor_].key_view(), key);
            if (c == 0) return &left_[cursor_];
            if (c > 0) break;
            ++cursor_;
        }
        if (mode_ == Mode::merge) return nullptr;
        if (sorted(left_) && sorted(right_)) {
            mode_ = Mode::merge;
            return nullptr;
        }
        mode_ = Mode::linear;
        cursor_ = 0;
        return linear(key);
    }

private:
    enum class Mode : uint8_t { linear, merge, unknown };

    const RecordField* linear(std::string_view key) const {
        for (const auto& f : left_)
            if (f.key_view() == key) return &f;
        return nullptr;
    }
    static bool sorted(std::span<const RecordField> fields) {
        for (size_t i = 1; i < fields.size(); ++i)
            if (ir::cmp_key_text(fields[i - 1].key_view(), fields[i].key_view()) > 0) return false;
        return true;
    }

    std::span<const RecordField> left_, right_;
    size_t cursor_ = 0;
    Mode mode_ = Mode::unknown;
};

// ---------------------------------------------------------------------------------------------
// Unfolding

Decision subtype_unfold_lhs(const SchemaNode& lhs, const SchemaNode& rhs, RelationContext& ctx,
                            AssumptionStack& assumptions) {
    if (lhs.kind == NodeKind::BackEdge) {
        if (lhs.word >= ctx.definitions.size()) return UNDECIDED;
        assumptions.emplace_back(lhs, rhs);
        Decision r = decide_subtype(ctx.definitions[lhs.word], rhs, ctx, assumptions);
        assumptions.pop_back();
        return r;
    }
    if (lhs.kind == NodeKind::Refinement)
        return decide_subtype(lhs.base(), rhs, ctx, assumptions) == PROVED ? PROVED : UNDECIDED;
    return UNDECIDED;
}

Decision subtype_unfold_rhs(const SchemaNode& lhs, const SchemaNode& rhs, RelationContext& ctx,
                            AssumptionStack& assumptions) {
    if (rhs.kind != NodeKind::BackEdge || rhs.word >= ctx.definitions.size()) return UNDECIDED;
    assumptions.emplace_back(lhs, rhs);
    Decision r = decide_subtype(lhs, ctx.definitions[rhs.word], ctx, assumptions);
    assumptions.pop_back();
    return r;
}

// ---------------------------------------------------------------------------------------------
// Leaf tests

// 1 means lhs is to be refuted if it has a value.
[[gnu::noinline]] Decision leaf_check(const SchemaNode& lhs, const SchemaNode& rhs,
                                      RelationContext& ctx, AssumptionStack& assumptions) {
    if (has_positive_min_length(rhs) && is_collection(lhs) && element_schema(lhs)) return REFUTED;
    auto lhs_mask = region_mask(lhs);
    if (lhs_mask && masks_share(lhs_mask, outside_mask_of_shape(node_value_kind(rhs, ctx.oracle))))
        return REFUTED;
    if (rhs.kind == NodeKind::Instance) {
        if (lhs.kind == NodeKind::Complement) {
            if (complement_escapes_class(lhs, rhs.word, ctx)) return REFUTED;
        } else {
            ShapeClass k = node_value_kind(lhs, ctx.oracle);
            if (k != ShapeClass::no_shape &&
                ctx.oracle.kind_within_class(k, rhs.word) == OracleAnswer::no)
                return REFUTED;
        }
    }
    if (nodes_disjoint(lhs, rhs, ctx.oracle)) return REFUTED;
    switch (ctx.oracle.leaf_subset(lhs, rhs)) {
        case OracleAnswer::yes:
            return PROVED;
        case OracleAnswer::no:
            return REFUTED;
        default:
            if (rhs.kind == NodeKind::Refinement &&
                decide_subtype(lhs, rhs.base(), ctx, assumptions) == REFUTED)
                return REFUTED;
            return UNDECIDED;
    }
}

[[gnu::noinline]] Decision default_leaf_rule(const SchemaNode& lhs, const SchemaNode& rhs,
                                             RelationContext& ctx, AssumptionStack& assumptions) {
    if (masks_share(region_mask(lhs), outside_mask(rhs, ctx.oracle)))
        return refute_if_inhabited(lhs, ctx);
    if (rhs.kind == NodeKind::Instance) {
        if (lhs.kind == NodeKind::Complement) {
            if (complement_escapes_class(lhs, rhs.word, ctx)) return refute_if_inhabited(lhs, ctx);
        } else {
            ShapeClass k = node_value_kind(lhs, ctx.oracle);
            if (k != ShapeClass::no_shape &&
                ctx.oracle.kind_within_class(k, rhs.word) == OracleAnswer::no)
                return refute_if_inhabited(lhs, ctx);
        }
    }
    if (nodes_disjoint(lhs, rhs, ctx.oracle)) return refute_if_inhabited(lhs, ctx);
    switch (ctx.oracle.leaf_subset(lhs, rhs)) {
        case OracleAnswer::yes:
            return PROVED;
        case OracleAnswer::no:
            return refute_if_inhabited(lhs, ctx);
        default:
            if (rhs.kind == NodeKind::Refinement &&
                decide_subtype(lhs, rhs.base(), ctx, assumptions) == REFUTED)
                return refute_if_inhabited(lhs, ctx);
            return settle_undecided(lhs, rhs, ctx);
    }
}

// ---------------------------------------------------------------------------------------------
// Literal lists

// The indices of a literal, or of a union of literals with strictly increasing indices.
std::optional<LiteralIndices> literal_list(const SchemaNode& node) {
    auto indices = LiteralIndices::of(node);
    if (!indices) return std::nullopt;
    auto v = indices->view();
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i - 1] >= v[i]) return std::nullopt;
    return indices;
}

bool holds_endless_exact_values(const SchemaNode& node) {
    switch (node.kind) {
        case NodeKind::Int:
        case NodeKind::Float:
        case NodeKind::Str:
        case NodeKind::Bytes:
            return true;
        default:
            return false;
    }
}

// Both sides lists of literals, compared by pool index first: absent when that does not settle
// the question.
[[gnu::noinline]] std::optional<Decision> literal_lists(const SchemaNode& lhs,
                                                        const SchemaNode& rhs,
                                                        RelationContext& ctx) {
    auto left = literal_list(lhs);
    if (!left) return std::nullopt;
    auto right = literal_list(rhs);
    if (!right) return std::nullopt;
    auto r = right->view();
    bool open = false;
    for (uint64_t i : left->view()) {
        bool found = r.size() == 1 ? r[0] == i : std::binary_search(r.begin(), r.end(), i);
        if (found) continue;
        switch (ctx.oracle.constants_distinct(i, i)) {
            case OracleAnswer::yes:  // unequal to itself: the literal has no value
                continue;
            case OracleAnswer::declined:
                open = true;
                continue;
            case OracleAnswer::no:
                break;
        }
        uint64_t one[1] = {i};
        if (ctx.oracle.literal_sets_disjoint(one, r) == OracleAnswer::yes)
            return refute_if_inhabited(lhs, ctx);
        return std::nullopt;
    }
    if (open) return std::nullopt;
    return PROVED;
}

// ---------------------------------------------------------------------------------------------
// Sequences

[[gnu::noinline]] Decision sequence_rule(const SchemaNode& lhs, const SchemaNode& rhs,
                                         RelationContext& ctx, AssumptionStack& assumptions) {
    auto left = lhs.prefix();
    auto right = rhs.prefix();
    size_t n = left.size(), m = right.size();
    const SchemaNode* tail = lhs.tail();
    const SchemaNode* rtail = rhs.tail();
    Inhabitation t = tail ? inhabited_fresh(*tail, ctx) : Inhabitation::empty;
    if (n < m) return refute_if_inhabited(lhs, ctx);

    // The lhs items against the rhs items, then against the rhs tail.
    PairMemo memo;
    bool any_undecided = false;
    auto items_within = [&]() -> bool {
        for (size_t i = 0; i < n; ++i) {
            const SchemaNode& target = i < m ? right[i] : *rtail;
            Decision r = memo.decide(left[i], target, ctx, assumptions);
            if (r == REFUTED) return false;
            if (r == UNDECIDED) any_undecided = true;
        }
        return true;
    };

    if (t == Inhabitation::empty) {
        // Every value has exactly n items.
        if (!rtail && n != m) return refute_if_inhabited(lhs, ctx);
        if (n == 0) return PROVED;
        if (!items_within()) return refute_if_inhabited(lhs, ctx);
        return conclude(any_undecided ? UNDECIDED : PROVED, lhs, rhs, ctx);
    }
    if (!rtail) return conclude(from_inhabitation(t), lhs, rhs, ctx);
    if (!items_within()) return refute_if_inhabited(lhs, ctx);
    if (any_undecided) return conclude(UNDECIDED, lhs, rhs, ctx);
    return conclude(decide_subtype(*tail, *rtail, ctx, assumptions), lhs, rhs, ctx);
}

// A fixed-length lhs sequence against a union: absent leaves the question open.
[[gnu::noinline]] std::optional<Decision> sequence_against_union(const SchemaNode& lhs,
                                                                 const SchemaNode& rhs,
                                                                 RelationContext& ctx,
                                                                 AssumptionStack& assumptions) {
    auto items = fixed_items(lhs);
    if (!items) return std::nullopt;
    bool exact = true;
    std::vector<std::span<const SchemaNode>> rows;
    for (const auto& member : rhs.member_nodes()) {
        if (member.kind != NodeKind::Sequence) {
            exact = false;
            continue;
        }
        if (member.flag != lhs.flag) continue;
        if (member.tail()) {
            exact = false;
            continue;
        }
        if (member.prefix().size() == items->size()) rows.push_back(member.prefix());
    }
    if (!exact && rows.empty()) return std::nullopt;
    Decision r = subtype_members(*items, rows, ctx, assumptions);
    if (exact) {
        if (r == UNDECIDED) return std::nullopt;
        return r;
    }
    if (r == PROVED) return PROVED;
    return std::nullopt;
}

// The union split: lhs against only the rhs members it may share values with.
[[gnu::noinline]] std::optional<Decision> union_split(const SchemaNode& lhs, const SchemaNode& rhs,
                                                      RelationContext& ctx,
                                                      AssumptionStack& assumptions) {
    for (int mode = 0; mode < 2; ++mode) {
        std::vector<SchemaNode> overlapping;
        bool some_apart = false;
        for (const auto& member : rhs.member_nodes()) {
            bool apart = mode == 0 ? nodes_disjoint(lhs, member, ctx.oracle)
                                   : meet_surely_empty(lhs, member, ctx);
            if (apart)
                some_apart = true;
            else
                overlapping.push_back(member);
        }
        if (!some_apart) continue;
        Decision r;
        if (overlapping.empty()) {
            r = from_inhabitation(inhabited_fresh(lhs, ctx));
        } else if (overlapping.size() == 1) {
            r = decide_subtype(lhs, overlapping[0], ctx, assumptions);
        } else {
            SchemaNode narrower =
                SchemaNode::members(NodeKind::Union, ir::make_node_list(overlapping));
            r = decide_subtype(lhs, narrower, ctx, assumptions);
        }
        if (r != UNDECIDED) return r;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Records

[[gnu::noinline]] Decision record_rule(const SchemaNode& lhs, const SchemaNode& rhs,
                                       RelationContext& ctx, AssumptionStack& assumptions) {
    bool refutable = false, undecided = false;
    PairMemo memo;

    // Every rhs field: declared by lhs with a value within, or not admitted by lhs at all.
    FieldFinder in_lhs(lhs.fields(), rhs.fields());
    for (const auto& f : rhs.fields()) {
        if (refutable) break;
        if (const RecordField* l = in_lhs.find(f.key_view())) {
            Decision r = memo.decide(l->value, f.value, ctx, assumptions);
            if (r == REFUTED || (r == PROVED && f.required && !l->required))
                refutable = true;
            else if (r == UNDECIDED)
                undecided = true;
            continue;
        }
        if (f.required) {
            refutable = true;
            continue;
        }
        // Optional and undeclared on the left: whatever lhs clauses admit under the key must
        // lie within the field's value.
        for (const auto& clause : lhs.clauses()) {
            bool text_key = is_text_clause_key(clause.key);
            ShapeClass shape = node_value_kind(clause.key, ctx.oracle);
            bool may_hold = shape == ShapeClass::str_type || shape == ShapeClass::no_shape;
            if (!text_key && !may_hold) continue;
            Decision r = decide_subtype(clause.value, f.value, ctx, assumptions);
            if (text_key && r == REFUTED) {
                refutable = true;
                break;
            }
            if (r != PROVED) undecided = true;
        }
    }

    // Every lhs field rhs does not declare must be admitted by an rhs clause. An undeclared key
    // is admitted when any clause admits the pair, so with two or more clauses tried a value
    // may need a different clause than another value of the same field: never refuted then.
    if (!refutable) {
        bool other_clause = false;
        for (const auto& clause : rhs.clauses())
            if (!is_text_clause_key(clause.key)) other_clause = true;
        FieldFinder in_rhs(rhs.fields(), lhs.fields());
        for (const auto& l : lhs.fields()) {
            if (in_rhs.find(l.key_view())) continue;
            size_t tried = 0;
            bool fine = false, tried_undecided = false;
            for (const auto& clause : rhs.clauses()) {
                if (!is_text_clause_key(clause.key)) continue;
                ++tried;
                Decision r = decide_subtype(l.value, clause.value, ctx, assumptions);
                if (r == PROVED) {
                    fine = true;
                    break;
                }
                if (r == UNDECIDED) tried_undecided = true;
            }
            if (fine) continue;
            if (tried_undecided || other_clause || tried > 1) {
                undecided = true;
                continue;
            }
            Inhabitation i = inhabited_fresh(l.value, ctx);
            if (i == Inhabitation::inhabited) {
                refutable = true;
                break;
            }
            if (i == Inhabitation::undecided) undecided = true;
        }
    }

    if (refutable) return refute_if_inhabited(lhs, ctx);

    // Every lhs clause covered by one rhs clause.
    bool uncovered = false;
    for (const auto& clause : lhs.clauses()) {
        bool covered = false;
        for (const auto& target : rhs.clauses()) {
            if (decide_subtype(clause.key, target.key, ctx, assumptions) == PROVED &&
                decide_subtype(clause.value, target.value, ctx, assumptions) == PROVED) {
                covered = true;
                break;
            }
        }
        if (!covered) {
            uncovered = true;
            break;
        }
    }

    if (uncovered) return settle_undecided(lhs, rhs, ctx);
    return conclude(undecided ? UNDECIDED : PROVED, lhs, rhs, ctx);
}

// ---------------------------------------------------------------------------------------------
// Complements

[[gnu::noinline]] Decision complement_rule(const SchemaNode& lhs, const SchemaNode& rhs,
                                           RelationContext& ctx, AssumptionStack& assumptions) {
    const SchemaNode& b = rhs.inner();
    if (lhs.kind == NodeKind::Complement)
        return conclude(decide_subtype(b, lhs.inner(), ctx, assumptions), lhs, rhs, ctx);
    if (meet_surely_empty(lhs, b, ctx)) return PROVED;
    if (decide_subtype(lhs, b, ctx, assumptions) != PROVED) return settle_undecided(lhs, rhs, ctx);
    // lhs lies inside b, so inside its complement only when empty.
    return conclude(from_inhabitation(inhabited_fresh(lhs, ctx)), lhs, rhs, ctx);
}

// ---------------------------------------------------------------------------------------------
// Refinements

// Whether `l` implies `r` on every value of the lhs. Bounds and divisors chain only when those
// values are builtin ones (`ordered_values`), whose comparisons and remainders are consistent.
bool implies(const Constraint& l, const Constraint& r, bool builtin_values, Oracle& oracle) {
    if (ir::constraint_eq(l, r)) return true;
    auto order = [&]() { return oracle.compare_constants(l.word, r.word); };
    auto at_least = [](ConstantOrder o) {
        return o == ConstantOrder::equal || o == ConstantOrder::greater;
    };
    auto at_most = [](ConstantOrder o) {
        return o == ConstantOrder::equal || o == ConstantOrder::less;
    };
    switch (r.variant) {
        case ConstraintKind::Ge:
            return builtin_values &&
                   (l.variant == ConstraintKind::Ge || l.variant == ConstraintKind::Gt) &&
                   at_least(order());
        case ConstraintKind::Gt:
            if (!builtin_values) return false;
            if (l.variant == ConstraintKind::Ge) return order() == ConstantOrder::greater;
            return l.variant == ConstraintKind::Gt && at_least(order());
        case ConstraintKind::Le:
            return builtin_values &&
                   (l.variant == ConstraintKind::Le || l.variant == ConstraintKind::Lt) &&
                   at_most(order());
        case ConstraintKind::Lt:
            if (!builtin_values) return false;
            if (l.variant == ConstraintKind::Le) return order() == ConstantOrder::less;
            return l.variant == ConstraintKind::Lt && at_most(order());
        case ConstraintKind::MinLength:
            return l.variant == ConstraintKind::MinLength && l.word >= r.word;
        case ConstraintKind::MaxLength:
            return l.variant == ConstraintKind::MaxLength && l.word <= r.word;
        case ConstraintKind::MultipleOf: {
            // `v % a == 0` and `a % c == 0` give `v % c == 0` only for builtin numbers; a
            // user object's `__mod__` may answer 0 for one divisor and not for another.
            if (l.variant != ConstraintKind::MultipleOf || !builtin_values) return false;
            // A remainder is exact within one numeric type; across int and float a large int
            // rounds, and the chain `v % a == 0`, `a % c == 0` no longer gives `v % c == 0`.
            ShapeClass kl = oracle.constant_kind(l.word);
            ShapeClass kr = oracle.constant_kind(r.word);
            if (kl != kr || (kl != ShapeClass::int_type && kl != ShapeClass::float_type))
                return false;
            return oracle.divides(r.word, l.word) == OracleAnswer::yes;
        }
        default:  // predicates and patterns: only the identical constraint
            return false;
    }
}

}  // namespace

Decision subtype_refinements(const SchemaNode& lhs, const SchemaNode& rhs, RelationContext& ctx,
                             AssumptionStack& assumptions) {
    if (decide_subtype(lhs.base(), rhs.base(), ctx, assumptions) != PROVED) return UNDECIDED;
    bool builtin_values = ordered_values(lhs, ctx.oracle);
    for (const auto& r : rhs.constraints()) {
        bool implied = false;
        for (const auto& l : lhs.constraints()) {
            if (implies(l, r, builtin_values, ctx.oracle)) {
                implied = true;
                break;
            }
        }
        if (!implied) return UNDECIDED;
    }
    return PROVED;
}

Decision subtype_objects(std::span<const RecordField> lhs, std::span<const RecordField> rhs,
                         RelationContext& ctx, AssumptionStack& assumptions) {
    FieldFinder finder(lhs, rhs);
    bool undecided = false;
    for (const auto& r : rhs) {
        const RecordField* l = finder.find(r.key_view());
        if (!l || (r.required && !l->required)) return REFUTED;
        Decision d = decide_subtype(l->value, r.value, ctx, assumptions);
        if (d == REFUTED) return REFUTED;
        if (d == UNDECIDED) undecided = true;
    }
    return undecided ? UNDECIDED : PROVED;
}

Decision subtype_members(std::span<const SchemaNode> items,
                         std::span<const std::span<const SchemaNode>> rows, RelationContext& ctx,
                         AssumptionStack& assumptions) {
    if (!ctx.take_step()) return UNDECIDED;
    DepthScope depth(ctx);
    if (!depth.entered()) return UNDECIDED;
    bool all_inhabited = true;
    for (const auto& item : items) {
        Inhabitation i = inhabited_fresh(item, ctx);
        if (i == Inhabitation::empty) return PROVED;
        if (i != Inhabitation::inhabited) all_inhabited = false;
    }
    for (size_t ri = 0; ri < rows.size(); ++ri) {
        auto row = rows[ri];
        size_t len = std::min(row.size(), items.size());
        bool apart = false;
        for (size_t k = 0; k < len && !apart; ++k) apart = meet_surely_empty(items[k], row[k], ctx);
        if (apart) continue;
        // The first row that may share values: split off, position by position, what it does
        // not cover, and ask the remaining rows to cover that.
        for (size_t j = 0; j < len; ++j) {
            Decision c = decide_subtype(items[j], row[j], ctx, assumptions);
            if (c == PROVED) continue;
            std::vector<SchemaNode> rest(items.begin(), items.end());
            rest[j] = ir::meet_pair(items[j], ir::complement_of(row[j]), {});
            Decision r = subtype_members(rest, rows.subspan(ri + 1), ctx, assumptions);
            if (r == PROVED) continue;
            if (r == REFUTED) return c == REFUTED ? REFUTED : UNDECIDED;
            return UNDECIDED;
        }
        return PROVED;
    }
    return all_inhabited ? REFUTED : UNDECIDED;
}

namespace {

// Every member of an lhs union within rhs, or lhs within every member of an rhs intersection.
Decision every_member(const SchemaNode& lhs, const SchemaNode& rhs, bool members_of_lhs,
                      RelationContext& ctx, AssumptionStack& assumptions) {
    bool undecided = false;
    for (const auto& m : (members_of_lhs ? lhs : rhs).member_nodes()) {
        Decision r = members_of_lhs ? decide_subtype(m, rhs, ctx, assumptions)
                                    : decide_subtype(lhs, m, ctx, assumptions);
        if (r == REFUTED) return refute_if_inhabited(lhs, ctx);
        if (r == UNDECIDED) undecided = true;
    }
    return conclude(undecided ? UNDECIDED : PROVED, lhs, rhs, ctx);
}

// The structural rules, after the cheap tests of `decide_subtype`: a union on the left or an
// intersection on the right holds when each member does; an intersection on the left when one
// member is within the right; a union on the right when the left is within one member or splits
// across them; then like kinds by their parts (sequences, sets, records, objects, refinements),
// a complement on the right, back edges unrolled, and last the leaf rule.
[[gnu::noinline]] Decision structural_rules(const SchemaNode& lhs, const SchemaNode& rhs,
                                            RelationContext& ctx, AssumptionStack& assumptions) {
    if (lhs.kind == NodeKind::Union) return every_member(lhs, rhs, true, ctx, assumptions);
    if (rhs.kind == NodeKind::Intersection) return every_member(lhs, rhs, false, ctx, assumptions);
    if (lhs.kind == NodeKind::Intersection) {
        auto members = lhs.member_nodes();
        for (const auto& m : members)
            if (decide_subtype(m, rhs, ctx, assumptions) == PROVED) return PROVED;
        if (rhs.kind == NodeKind::Union)
            for (const auto& m : rhs.member_nodes())
                if (decide_subtype(lhs, m, ctx, assumptions) == PROVED) return PROVED;
        if (members.size() == 2) {
            // A class met with attributes (a dataclass) or items (a named tuple). Its values
            // include objects of a fresh class that names the class as their `__class__` and
            // derives from object, list or tuple; those are instances of no class the named
            // one does not derive from, and the object-based ones of no kind and no literal.
            const SchemaNode* cls = &members[0];
            const SchemaNode* other = &members[1];
            if (cls->kind != NodeKind::Instance) std::swap(cls, other);
            bool attributes = other->kind == NodeKind::Object;
            if (cls->kind == NodeKind::Instance &&
                (attributes || other->kind == NodeKind::Sequence)) {
                if (rhs.kind == NodeKind::Instance &&
                    ctx.oracle.leaf_subset(SchemaNode::instance(cls->word), rhs) ==
                        OracleAnswer::no)
                    return refute_if_inhabited(lhs, ctx);
                if (attributes && admits_no_fresh_object(rhs, ctx))
                    return refute_if_inhabited(lhs, ctx);
            }
        }
        Decision r = leaf_check(lhs, rhs, ctx, assumptions);
        if (r != UNDECIDED) return conclude_strictly(r, lhs, ctx);
        return conclude(subtype_unfold_rhs(lhs, rhs, ctx, assumptions), lhs, rhs, ctx);
    }
    if (rhs.kind == NodeKind::Union) {
        auto members = rhs.member_nodes();
        for (const auto& m : members)
            if (ir::nodes_equal(m, lhs)) return PROVED;
        bool some_refuted = false;
        for (const auto& m : members) {
            Decision r = decide_subtype(lhs, m, ctx, assumptions);
            if (r == PROVED) return PROVED;
            if (r == REFUTED) some_refuted = true;
        }
        if (lhs.kind == NodeKind::Sequence)
            if (auto r = sequence_against_union(lhs, rhs, ctx, assumptions))
                return conclude_strictly(*r, lhs, ctx);
        if (some_refuted)
            if (auto r = union_split(lhs, rhs, ctx, assumptions))
                return conclude_strictly(*r, lhs, ctx);
        Decision r = subtype_unfold_lhs(lhs, rhs, ctx, assumptions);
        if (r == PROVED) return PROVED;
        if (lhs.kind == NodeKind::Instance && ctx.oracle.leaf_subset(lhs, rhs) == OracleAnswer::yes)
            return PROVED;
        if (r == REFUTED) return refute_if_inhabited(lhs, ctx);
        return conclude(leaf_check(lhs, rhs, ctx, assumptions), lhs, rhs, ctx);
    }
    if (lhs.kind == NodeKind::Refinement && lhs.constraints().empty())
        return conclude(decide_subtype(lhs.base(), rhs, ctx, assumptions), lhs, rhs, ctx);
    if (rhs.kind == NodeKind::Refinement && rhs.constraints().empty())
        return conclude(decide_subtype(lhs, rhs.base(), ctx, assumptions), lhs, rhs, ctx);
    if (lhs.kind == NodeKind::BackEdge)
        return conclude(subtype_unfold_lhs(lhs, rhs, ctx, assumptions), lhs, rhs, ctx);

    switch (rhs.kind) {
        case NodeKind::Sequence:
            if (lhs.kind == NodeKind::Sequence && lhs.flag == rhs.flag)
                return sequence_rule(lhs, rhs, ctx, assumptions);
            break;
        case NodeKind::Set:
            if (lhs.kind == NodeKind::Set && lhs.flag == rhs.flag)
                return conclude(decide_subtype(lhs.element(), rhs.element(), ctx, assumptions), lhs,
                                rhs, ctx);
            break;
        case NodeKind::Record:
            if (lhs.kind == NodeKind::Record) return record_rule(lhs, rhs, ctx, assumptions);
            break;
        case NodeKind::Complement:
            return complement_rule(lhs, rhs, ctx, assumptions);
        case NodeKind::Object:
            if (lhs.kind == NodeKind::Object)
                return conclude(
                    subtype_objects(lhs.attributes(), rhs.attributes(), ctx, assumptions), lhs, rhs,
                    ctx);
            break;
        case NodeKind::Refinement:
            if (lhs.kind == NodeKind::Refinement) {
                Decision r = subtype_refinements(lhs, rhs, ctx, assumptions);
                if (r != UNDECIDED) return conclude_strictly(r, lhs, ctx);
                return conclude(leaf_check(lhs, rhs, ctx, assumptions), lhs, rhs, ctx);
            }
            // The empty collection lies outside a refinement demanding a non-empty one.
            if (has_positive_min_length(rhs) && is_collection(lhs) && element_schema(lhs))
                return refute_if_inhabited(lhs, ctx);
            return default_leaf_rule(lhs, rhs, ctx, assumptions);
        case NodeKind::BackEdge:
            return conclude(subtype_unfold_rhs(lhs, rhs, ctx, assumptions), lhs, rhs, ctx);
        default:
            break;
    }
    if (lhs.kind == NodeKind::Refinement) {
        Decision r = subtype_unfold_lhs(lhs, rhs, ctx, assumptions);
        if (r != UNDECIDED) return conclude_strictly(r, lhs, ctx);
        return conclude(leaf_check(lhs, rhs, ctx, assumptions), lhs, rhs, ctx);
    }
    return default_leaf_rule(lhs, rhs, ctx, assumptions);
}

}  // namespace

Decision decide_subtype(const SchemaNode& lhs, const SchemaNode& rhs, RelationContext& ctx,
                        AssumptionStack& assumptions) {
    if (&lhs == &rhs) return PROVED;
    if (!ctx.take_step()) return UNDECIDED;
    DepthScope depth(ctx);
    if (!depth.entered()) return UNDECIDED;

    auto lhs_mask = region_mask(lhs);
    auto rhs_mask = region_mask(rhs);
    if (lhs_mask && rhs_mask) {
        if ((*lhs_mask & ~*rhs_mask & ALL_REGIONS) == 0) return PROVED;
        return refute_if_inhabited(lhs, ctx);
    }
    if (ir::nodes_equal(lhs, rhs)) return PROVED;
    for (const auto& [l, r] : assumptions)
        if (ir::nodes_equal(l, lhs) && ir::nodes_equal(r, rhs)) return PROVED;
    if (auto r = literal_lists(lhs, rhs, ctx)) return *r;
    // The int, float, str and bytes kinds hold endlessly many values of their exact types, and a
    // list of literals finitely many of any type.
    if (holds_endless_exact_values(lhs) && literal_list(rhs)) return REFUTED;
    if (rhs_mask && *rhs_mask == ALL_REGIONS) return PROVED;
    return structural_rules(lhs, rhs, ctx, assumptions);
}

}  // namespace kestrune::relate
