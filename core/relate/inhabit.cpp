// Inhabitation and disjointness of schema nodes.
//
// `decide_inhabited` walks a node bottom-up and answers empty, inhabited or undecided, each only
// when true. Whole-region nodes (the scalar kinds, `anything`, `nothing` and the unions,
// intersections and complements built from them) also report exactly which regions they fill,
// which is what lets a complement be decided: the complement of an exact node is the other
// regions, while the complement of anything finer is empty only when the node plainly covers
// every region. Back edges are unfolded once per path: a definition met again while its own
// question is open contributes no value (values are finite), so `recursive(lambda s: tuple[s])`
// is empty and `recursive(lambda s: {"next?": s})` is inhabited by the empty dict.
//
// A str refinement by patterns and lengths is decided by a search through the patterns'
// automata, built only as far as the search goes (descr/query_automata.h): a refutation on kinds
// owes a value of its left side, and must not cost the whole automaton of every pattern in it.
//
// Intersections are where emptiness hides, so they get the most rules: exact regions that do
// not overlap, a member met with its own complement, members of disjoint shapes, contradictory
// pooled bounds and lengths, and records whose shared required keys have no common value or
// that meet a closed record without the key. Anything these rules miss is undecided. One
// intersection is shown inhabited beyond whole regions: a class's instances met with an object
// or a list or tuple node, since an object of a fresh class that names the class as its
// `__class__` passes the plain instance check and can hold whatever attributes or items the
// other node asks for.
//
// `nodes_disjoint` is deliberately cheap: it compares shapes, literal sets and the element of
// a collection that must be non-empty, asks the oracle only about constants and classes, and
// never unfolds a back edge or spends budget, so the subtype procedure can call it at every
// step. It follows the elements of such collections as deep as they nest, so it keeps the
// thread's stack floor and answers "not disjoint" below it. `distinct_value_bounds` looks into
// union members only, and a union never sits directly in a union (the normal form splices it).
//
// Bounds are chained (`v >= a` and `a >= c` give `v >= c`) only where every value is of a
// builtin kind whose comparisons are consistent (`ordered_values`); an object of a user class
// may answer any comparison it likes.
#include "core/relate/inhabit.h"

#include <algorithm>

#include "core/descr/query_automata.h"
#include "core/ir/normal_form.h"
#include "core/relate/classify.h"

namespace kestrune::relate {

using ir::Constraint;
using ir::ConstraintKind;
using ir::NodeKind;
using ir::SchemaNode;

namespace {

constexpr InhabitAnswer UNDECIDED{Inhabitation::undecided, true, 0};

constexpr InhabitAnswer exact(RegionMask regions) {
    return {regions ? Inhabitation::inhabited : Inhabitation::empty, false, regions};
}

constexpr InhabitAnswer inexact(Inhabitation answer) { return {answer, true, 0}; }

// Every required value must have a value: an empty one empties the node.
InhabitAnswer required_values(std::span<const ir::RecordField> fields, RelationContext& ctx,
                              InhabitationStack& stack) {
    bool undecided = false;
    for (const auto& f : fields) {
        if (!f.required) continue;
        Inhabitation a = decide_inhabited(f.value, ctx, stack).answer;
        if (a == Inhabitation::empty) return inexact(Inhabitation::empty);
        if (a == Inhabitation::undecided) undecided = true;
    }
    return inexact(undecided ? Inhabitation::undecided : Inhabitation::inhabited);
}

[[gnu::noinline]] InhabitAnswer union_rule(const SchemaNode& node, RelationContext& ctx,
                                           InhabitationStack& stack) {
    Inhabitation running = Inhabitation::empty;
    bool is_inexact = false;
    RegionMask regions = 0;
    for (const auto& m : node.member_nodes()) {
        InhabitAnswer a = decide_inhabited(m, ctx, stack);
        if (running == Inhabitation::inhabited || a.answer == Inhabitation::inhabited)
            running = Inhabitation::inhabited;
        else if (a.answer == Inhabitation::undecided)
            running = Inhabitation::undecided;
        if (a.inexact) is_inexact = true;
        if (!is_inexact) regions |= a.regions;
        // Past this point neither the verdict can turn empty nor the regions be exact again.
        if (is_inexact && running != Inhabitation::empty) return inexact(running);
    }
    return {running, is_inexact, is_inexact ? RegionMask{0} : regions};
}

bool has_int_shape(const SchemaNode& node, Oracle& oracle) {
    ShapeClass s = node_value_kind(node, oracle);
    return s == ShapeClass::bool_type || s == ShapeClass::int_type;
}

// Whether pooled bounds admit no value; `integers` when every value is an int.
bool bounds_contradict(const TightBounds& b, bool integers, Oracle& oracle) {
    if (!b.has_lower() || !b.has_upper()) return false;
    bool lower_exclusive = b.lower_flag == TightBounds::exclusive;
    bool upper_exclusive = b.upper_flag == TightBounds::exclusive;
    ConstantOrder order = oracle.compare_constants(b.lower, b.upper);
    if (order == ConstantOrder::greater) return true;
    if (order == ConstantOrder::equal) return lower_exclusive || upper_exclusive;
    return integers && oracle.int_range_empty(b.lower, lower_exclusive, b.upper, upper_exclusive) ==
                           OracleAnswer::yes;
}

// The largest minimum length exceeds the smallest maximum one.
struct LengthBounds {
    bool has_min = false, has_max = false;
    uint64_t min = 0, max = 0;

    void propose(const Constraint& c) {
        if (c.variant == ConstraintKind::MinLength) {
            min = has_min ? std::max(min, c.word) : c.word;
            has_min = true;
        } else if (c.variant == ConstraintKind::MaxLength) {
            max = has_max ? std::min(max, c.word) : c.word;
            has_max = true;
        }
    }
    bool contradict() const { return has_min && has_max && min > max; }
};

bool is_record(const SchemaNode& n) { return n.kind == NodeKind::Record; }

const ir::RecordField* find_key(const SchemaNode& record, std::string_view key) {
    for (const auto& f : record.fields())
        if (f.key_view() == key) return &f;
    return nullptr;
}

// Records met in an intersection that cannot agree on a required key.
[[gnu::noinline]] bool records_conflict(std::span<const SchemaNode> members, RelationContext& ctx,
                                        InhabitationStack& stack) {
    size_t records = 0;
    for (const auto& m : members) records += is_record(m);
    if (records < 2) return false;
    for (const auto& owner : members) {
        if (!is_record(owner)) continue;
        for (const auto& required : owner.fields()) {
            if (!required.required) continue;
            std::string_view key = required.key_view();
            std::vector<SchemaNode> values;
            for (const auto& m : members) {
                if (!is_record(m)) continue;
                if (!ctx.take_step()) return false;
                const ir::RecordField* f = find_key(m, key);
                if (f)
                    values.push_back(f->value);
                else if (m.clauses().empty())
                    return true;  // a closed record that cannot hold the key
            }
            if (values.size() < 2) continue;
            SchemaNode meet =
                SchemaNode::members(NodeKind::Intersection, ir::make_node_list(values));
            if (decide_inhabited(meet, ctx, stack).answer == Inhabitation::empty) return true;
        }
    }
    return false;
}

// Whether a class's instance node met with `other` has a value whenever both have values. The
// plain instance check admits any object whose `__class__` names the class, and a fresh class
// can say so of its instances while it holds anything an object or a list or tuple node asks
// for: attributes set on the instance (but see `is_dunder_name`), or items (the fresh class
// derives from list or tuple and is read through the builtin storage, like any subclass).
bool impostor_can_hold(std::span<const SchemaNode> pair, Oracle& oracle) {
    const SchemaNode* instance = &pair[0];
    const SchemaNode* other = &pair[1];
    if (instance->kind != NodeKind::Instance) std::swap(instance, other);
    if (instance->kind != NodeKind::Instance) return false;
    if (other->kind == NodeKind::Object) {
        for (const auto& f : other->attributes())
            if (is_dunder_name(f.key_view())) return false;
    } else if (other->kind != NodeKind::Sequence) {
        return false;
    }
    return oracle.plain_instance_check(*instance) == OracleAnswer::yes;
}

[[gnu::noinline]] InhabitAnswer intersection_rule(const SchemaNode& node, RelationContext& ctx,
                                                  InhabitationStack& stack) {
    auto members = node.member_nodes();
    bool some_empty = false, some_inexact = false, some_undecided = false;
    RegionMask regions = ALL_REGIONS;
    for (const auto& m : members) {
        InhabitAnswer a = decide_inhabited(m, ctx, stack);
        if (a.answer == Inhabitation::empty) some_empty = true;
        if (a.answer == Inhabitation::undecided) some_undecided = true;
        if (a.inexact)
            some_inexact = true;
        else
            regions &= a.regions;
        if (some_empty && some_inexact) break;
    }
    if (some_empty) return {Inhabitation::empty, some_inexact, regions};
    if (!some_inexact && regions == 0) return exact(0);

    // A member met with its own complement; the complemented side must mean the same on every
    // test (no predicate, no class check a metaclass may bend, no back edge). These searches
    // and the pairs below are quadratic in the members, so each comparison spends a step.
    for (const auto& m : members) {
        if (m.kind != NodeKind::Complement) continue;
        const SchemaNode& x = m.inner();
        bool present = false;
        for (const auto& other : members) {
            if (!ctx.take_step()) return UNDECIDED;
            if (ir::nodes_equal(other, x)) present = true;
        }
        if (present && ir::is_pure(x, ctx.oracle.instance_question(), {}))
            return inexact(Inhabitation::empty);
    }

    for (size_t i = 0; i < members.size(); ++i) {
        for (size_t j = i + 1; j < members.size(); ++j) {
            if (!ctx.take_step()) return UNDECIDED;
            if (nodes_disjoint(members[i], members[j], ctx.oracle))
                return inexact(Inhabitation::empty);
        }
    }

    LengthBounds lengths;
    TightBounds bounds;
    for (const auto& m : members) {
        if (m.kind != NodeKind::Refinement) continue;
        for (const auto& c : m.constraints()) {
            lengths.propose(c);
            bounds.propose(c, ctx.oracle);
        }
    }
    if (lengths.contradict()) return inexact(Inhabitation::empty);
    if (bounds.has_lower() && bounds.has_upper() && ordered_values(node, ctx.oracle)) {
        bool integers = false;
        for (const auto& m : members) integers = integers || has_int_shape(m, ctx.oracle);
        if (bounds_contradict(bounds, integers, ctx.oracle)) return inexact(Inhabitation::empty);
    }

    if (records_conflict(members, ctx, stack)) return inexact(Inhabitation::empty);

    if (!some_inexact) return exact(regions);
    if (!some_undecided && members.size() == 2 && impostor_can_hold(members, ctx.oracle))
        return inexact(Inhabitation::inhabited);
    return UNDECIDED;
}

[[gnu::noinline]] InhabitAnswer back_edge_rule(const SchemaNode& node, RelationContext& ctx,
                                               InhabitationStack& stack) {
    uint64_t index = node.word;
    if (std::find(stack.begin(), stack.end(), index) != stack.end())
        return inexact(Inhabitation::empty);
    if (index >= ctx.definitions.size()) return UNDECIDED;
    stack.push_back(index);
    InhabitAnswer a = decide_inhabited(ctx.definitions[index], ctx, stack);
    stack.pop_back();
    return inexact(a.answer);
}

}  // namespace

InhabitAnswer decide_inhabited(const SchemaNode& node, RelationContext& ctx,
                               InhabitationStack& stack) {
    if (!ctx.take_step()) return UNDECIDED;
    DepthScope depth(ctx);
    if (!depth.entered()) return UNDECIDED;
    switch (node.kind) {
        case NodeKind::Anything:
            return exact(ALL_REGIONS);
        case NodeKind::Nothing:
            return exact(0);
        case NodeKind::None:
        case NodeKind::Bool:
        case NodeKind::Int:
        case NodeKind::Float:
        case NodeKind::Str:
        case NodeKind::Bytes:
            return exact(*region_mask(node));
        case NodeKind::Literal:
            switch (ctx.oracle.constants_distinct(node.word, node.word)) {
                case OracleAnswer::no:
                    return inexact(Inhabitation::inhabited);
                case OracleAnswer::yes:  // unequal to itself: no value equals it
                    return inexact(Inhabitation::empty);
                default:
                    // A constant whose class defines its own equality: the constant itself is
                    // a value when its own membership check admits it.
                    return ctx.oracle.leaf_subset(node, node) == OracleAnswer::yes
                               ? inexact(Inhabitation::inhabited)
                               : UNDECIDED;
            }
        case NodeKind::Sequence: {
            bool undecided = false;
            for (const auto& item : node.prefix()) {
                Inhabitation a = decide_inhabited(item, ctx, stack).answer;
                if (a == Inhabitation::empty) return inexact(Inhabitation::empty);
                if (a == Inhabitation::undecided) undecided = true;
            }
            return inexact(undecided ? Inhabitation::undecided : Inhabitation::inhabited);
        }
        case NodeKind::Set:
            return inexact(Inhabitation::inhabited);
        case NodeKind::Record:
        case NodeKind::Object:
            return required_values(node.fields(), ctx, stack);
        case NodeKind::Union:
            return union_rule(node, ctx, stack);
        case NodeKind::Intersection:
            return intersection_rule(node, ctx, stack);
        case NodeKind::Complement: {
            InhabitAnswer inner = decide_inhabited(node.inner(), ctx, stack);
            if (!inner.inexact) return exact(static_cast<RegionMask>(ALL_REGIONS & ~inner.regions));
            return inexact(union_covers_all(node.inner()) ? Inhabitation::empty
                                                          : Inhabitation::undecided);
        }
        case NodeKind::Instance:
            return inexact(ctx.oracle.plain_instance_check(node) == OracleAnswer::yes
                               ? Inhabitation::inhabited
                               : Inhabitation::undecided);
        case NodeKind::Refinement:
            if (node.constraints().empty()) return decide_inhabited(node.base(), ctx, stack);
            return inexact(inhabited_refinement(node.base(), node.constraints(), ctx, stack));
        case NodeKind::BackEdge:
            return back_edge_rule(node, ctx, stack);
        default:  // an unresolved placeholder
            return UNDECIDED;
    }
}

Inhabitation inhabited_fresh(const SchemaNode& node, RelationContext& ctx) {
    InhabitationStack stack;
    return decide_inhabited(node, ctx, stack).answer;
}

// ---------------------------------------------------------------------------------------------
// Refinements

void TightBounds::propose(const Constraint& c, Oracle& oracle) {
    bool lower_side;
    Flag flag;
    switch (c.variant) {
        case ConstraintKind::Ge:
            lower_side = true, flag = inclusive;
            break;
        case ConstraintKind::Gt:
            lower_side = true, flag = exclusive;
            break;
        case ConstraintKind::Le:
            lower_side = false, flag = inclusive;
            break;
        case ConstraintKind::Lt:
            lower_side = false, flag = exclusive;
            break;
        default:
            return;
    }
    uint64_t& index = lower_side ? lower : upper;
    Flag& current = lower_side ? lower_flag : upper_flag;
    if (current == absent) {
        index = c.word;
        current = flag;
        return;
    }
    ConstantOrder order = oracle.compare_constants(c.word, index);
    if (order == ConstantOrder::unknown) {
        all_comparable = false;
        return;
    }
    if (order == ConstantOrder::equal) {
        if (flag == exclusive) current = exclusive;
        return;
    }
    // A larger lower bound or a smaller upper bound is tighter.
    if ((order == ConstantOrder::greater) == lower_side) {
        index = c.word;
        current = flag;
    }
}

TightBounds tightest_bounds(std::span<const Constraint> constraints, Oracle& oracle) {
    TightBounds b;
    for (const auto& c : constraints) b.propose(c, oracle);
    return b;
}

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > DistinctCount::UNBOUNDED - b ? DistinctCount::UNBOUNDED : a + b;
}

bool only_bounds(std::span<const Constraint> constraints) {
    for (const auto& c : constraints)
        if (c.variant > ConstraintKind::Lt) return false;
    return true;
}

bool only_lengths(std::span<const Constraint> constraints) {
    for (const auto& c : constraints)
        if (c.variant != ConstraintKind::MinLength && c.variant != ConstraintKind::MaxLength)
            return false;
    return true;
}

// The patterns of a list that holds patterns and lengths only; empty otherwise.
std::vector<std::string_view> only_patterns_and_lengths(std::span<const Constraint> constraints) {
    std::vector<std::string_view> patterns;
    for (const auto& c : constraints) {
        if (c.variant == ConstraintKind::Pattern)
            patterns.push_back(c.pattern);
        else if (c.variant != ConstraintKind::MinLength && c.variant != ConstraintKind::MaxLength)
            return {};
    }
    return patterns;
}

}  // namespace

DistinctCount distinct_value_bounds(const SchemaNode& node, Oracle& oracle) {
    constexpr uint64_t U = DistinctCount::UNBOUNDED;
    switch (node.kind) {
        case NodeKind::Anything:
        case NodeKind::Int:
        case NodeKind::Float:
        case NodeKind::Str:
        case NodeKind::Bytes:
            return {U, U};
        case NodeKind::Nothing:
            return {0, 0};
        case NodeKind::None:
            return {1, 1};
        case NodeKind::Bool:
            return {2, 2};
        case NodeKind::Literal:
            switch (oracle.constants_distinct(node.word, node.word)) {
                case OracleAnswer::no:
                    return {1, 1};
                case OracleAnswer::yes:
                    return {0, 0};
                default:
                    return {0, U};
            }
        case NodeKind::Set:
            return {1, U};
        case NodeKind::Union: {
            DistinctCount out{0, 0};
            for (const auto& m : node.member_nodes()) {
                DistinctCount d = distinct_value_bounds(m, oracle);
                out.sure = std::max(out.sure, d.sure);
                out.at_most = saturating_add(out.at_most, d.at_most);
            }
            return out;
        }
        default:  // sequences, records and everything unshaped
            return {0, U};
    }
}

Inhabitation inhabited_refinement(const SchemaNode& base, std::span<const Constraint> constraints,
                                  RelationContext& ctx, InhabitationStack& stack) {
    NullOracle blind;
    ShapeClass kind = node_value_kind(base, blind);
    if (decide_inhabited(base, ctx, stack).answer == Inhabitation::empty)
        return Inhabitation::empty;

    LengthBounds lengths;
    for (const auto& c : constraints) lengths.propose(c);
    if (lengths.contradict()) return Inhabitation::empty;

    TightBounds bounds = tightest_bounds(constraints, ctx.oracle);
    bool integers = kind == ShapeClass::bool_type || kind == ShapeClass::int_type;
    if (ordered_values(base, ctx.oracle) && bounds_contradict(bounds, integers, ctx.oracle))
        return Inhabitation::empty;

    if (base.kind == NodeKind::Int) {
        if (!only_bounds(constraints) || !bounds.all_comparable) return Inhabitation::undecided;
        if (!bounds.has_lower() && !bounds.has_upper()) return Inhabitation::inhabited;
        OracleAnswer empty;
        if (bounds.has_lower() && bounds.has_upper()) {
            empty = ctx.oracle.int_range_empty(
                bounds.lower, bounds.lower_flag == TightBounds::exclusive, bounds.upper,
                bounds.upper_flag == TightBounds::exclusive);
        } else {
            // One bound: an integer exists past it as long as the bound is a number the floor
            // and ceiling functions accept, which asking about the bound alone shows.
            uint64_t c = bounds.has_lower() ? bounds.lower : bounds.upper;
            empty = ctx.oracle.int_range_empty(c, false, c, false);
        }
        return empty == OracleAnswer::no ? Inhabitation::inhabited : Inhabitation::undecided;
    }

    if (base.kind == NodeKind::Str) {
        // A str held to patterns: a search of the patterns' automata, built only as far as it
        // goes, finds a text or shows there is none, without building any automaton whole.
        std::vector<std::string_view> patterns = only_patterns_and_lengths(constraints);
        if (!patterns.empty()) {
            std::optional<uint64_t> max;
            if (lengths.has_max) max = lengths.max;
            return descr::str_patterns_inhabited(patterns, lengths.has_min ? lengths.min : 0, max);
        }
    }
    if (!only_lengths(constraints)) return Inhabitation::undecided;
    const SchemaNode* element = nullptr;
    switch (base.kind) {
        case NodeKind::Anything:  // a text of the least length asked for
        case NodeKind::Str:
        case NodeKind::Bytes:
            return Inhabitation::inhabited;
        case NodeKind::Set:
            element = &base.element();
            break;
        case NodeKind::Sequence:
            if (!base.prefix().empty() || !base.tail()) return Inhabitation::undecided;
            element = base.tail();
            break;
        default:
            return Inhabitation::undecided;
    }
    if (!lengths.has_min || lengths.min == 0) return Inhabitation::inhabited;
    if (base.kind == NodeKind::Sequence) return decide_inhabited(*element, ctx, stack).answer;
    DistinctCount d = distinct_value_bounds(*element, ctx.oracle);
    if (d.at_most < lengths.min) return Inhabitation::empty;
    if (d.sure < lengths.min) return Inhabitation::undecided;
    return Inhabitation::inhabited;
}

// ---------------------------------------------------------------------------------------------
// Disjointness

namespace {

// A literal whose constant equals itself by a builtin or an identity comparison admits the
// constant alone, or values of its exact builtin type equal to it, whose `__class__` is that
// type: all of them are instances of a class exactly when the constant is.
bool literal_outside_class(const SchemaNode& literal, const SchemaNode& instance, Oracle& oracle) {
    return oracle.constants_distinct(literal.word, literal.word) == OracleAnswer::no &&
           oracle.leaf_subset(literal, instance) == OracleAnswer::no;
}

// Not shown disjoint at the thread's stack floor, asked before each descent: "false" says
// nothing.
bool disjoint_below(const SchemaNode& a, const SchemaNode& b, Oracle& oracle,
                    LazyStackFloor& floor) {
    if (a.kind == NodeKind::Nothing || b.kind == NodeKind::Nothing) return true;
    bool a_lit = a.kind == NodeKind::Literal || a.kind == NodeKind::Union;
    bool b_lit = b.kind == NodeKind::Literal || b.kind == NodeKind::Union;
    if (a_lit && b_lit) {
        auto la = LiteralIndices::of(a);
        auto lb = la ? LiteralIndices::of(b) : std::nullopt;
        if (la && lb) {
            OracleAnswer r = oracle.literal_sets_disjoint(la->view(), lb->view());
            if (r != OracleAnswer::declined) return r == OracleAnswer::yes;
        }
    }
    if (a.kind == NodeKind::Union) {
        if (a.member_nodes().empty() || floor.reached()) return false;
        for (const auto& m : a.member_nodes())
            if (!disjoint_below(m, b, oracle, floor)) return false;
        return true;
    }
    if (a.kind == NodeKind::Literal && b.kind == NodeKind::Literal)
        return oracle.constants_distinct(a.word, b.word) == OracleAnswer::yes;
    if (b.kind == NodeKind::Union) {
        if (b.member_nodes().empty() || floor.reached()) return false;
        for (const auto& m : b.member_nodes())
            if (!disjoint_below(a, m, oracle, floor)) return false;
        return true;
    }
    // Every value of an intersection lies in each of its members.
    for (const SchemaNode* side : {&a, &b}) {
        if (side->kind != NodeKind::Intersection || floor.reached()) continue;
        const SchemaNode& other = side == &a ? b : a;
        for (const auto& m : side->member_nodes())
            if (disjoint_below(m, other, oracle, floor)) return true;
    }
    ShapeClass sa = node_value_kind(a, oracle);
    ShapeClass sb = node_value_kind(b, oracle);
    if (a.kind == NodeKind::Literal && b.kind == NodeKind::Instance &&
        literal_outside_class(a, b, oracle))
        return true;
    if (b.kind == NodeKind::Literal && a.kind == NodeKind::Instance &&
        literal_outside_class(b, a, oracle))
        return true;
    // A literal of another than a builtin type admits values of its constant's exact type only,
    // which is of the other node's kind or not.
    if (a.kind == NodeKind::Literal && sa == ShapeClass::no_shape && sb != ShapeClass::no_shape &&
        oracle.leaf_subset(a, whole_kind(sb)) == OracleAnswer::no)
        return true;
    if (b.kind == NodeKind::Literal && sb == ShapeClass::no_shape && sa != ShapeClass::no_shape &&
        oracle.leaf_subset(b, whole_kind(sa)) == OracleAnswer::no)
        return true;
    if ((has_positive_min_length(a) || has_positive_min_length(b)) && sa == sb) {
        // Every value of the refinement is a non-empty collection, so one of its elements
        // would have to lie in both element schemas.
        const SchemaNode* ea = element_schema(a);
        const SchemaNode* eb = ea ? element_schema(b) : nullptr;
        if (ea && eb && !floor.reached() && disjoint_below(*ea, *eb, oracle, floor)) return true;
    }
    if (sa == ShapeClass::no_shape) {
        if (sb == ShapeClass::no_shape) return false;
        return a.kind == NodeKind::Instance &&
               oracle.class_kind_overlap(a.word, sb) == OracleAnswer::no;
    }
    if (sb == ShapeClass::no_shape)
        return b.kind == NodeKind::Instance &&
               oracle.class_kind_overlap(b.word, sa) == OracleAnswer::no;
    if (sa == sb) return false;
    auto int_like = [](ShapeClass s) {
        return s == ShapeClass::bool_type || s == ShapeClass::int_type;
    };
    return !(int_like(sa) && int_like(sb));
}

}  // namespace

bool nodes_disjoint(const SchemaNode& a, const SchemaNode& b, Oracle& oracle) {
    LazyStackFloor floor;
    return disjoint_below(a, b, oracle, floor);
}

bool meet_surely_empty(const SchemaNode& a, const SchemaNode& b, RelationContext& ctx) {
    if (nodes_disjoint(a, b, ctx.oracle)) return true;
    SchemaNode meet = ir::meet_pair(a, b, ctx.definitions);
    return inhabited_fresh(meet, ctx) == Inhabitation::empty;
}

}  // namespace kestrune::relate
