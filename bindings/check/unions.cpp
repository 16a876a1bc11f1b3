// Unions, intersections and complements in the membership walk.
//
// Union. A value belongs when one member admits it. Reporting is the hard part: when no
// member admits the value, the most useful report is usually the one of the member that got
// deepest into the value (a list member that failed at position 3 says more than a dict member
// that failed on the type), else one that failed for a severe reason (a loop, the recursion
// limit, a raising predicate, a mutation), else a summary naming every alternative
// (`union_error`). So in the collecting modes each of the first 64 members collects its findings
// of its own, always in collect mode (the depth of a failure is only known from all its
// violations); the findings are shared trees (report.h), so keeping a member's costs nothing
// that grows with them, and the union chooses from their summaries. A member refused by its type
// test fails at the value itself and is collected only when no other got deeper. Members past
// the 64th are only asked yes or no, which bounds the cost of very wide unions; they never become
// the report.
//
// An all-literal union (`Literal[1, 2, "a"]`) answers exact `int` and `str` values (JSON
// integers and strings, read on the tree) with one probe of the native sets the validator's
// tables hold for it. When every constant is in the sets they answer every value, since a
// literal admits only its constant's exact type; otherwise everything else (bools, subclasses,
// integers beyond 64 bits) goes member by member. In the collecting modes a refusal by the sets
// is the union's summary at once: each member would refuse the value itself, none deeper and
// none severely, so a wide union costs a violation what a narrow one does. No shortcut answers at
// the nesting limit, where every member is refused by the limit and the walk counts that.
//
// Tagged unions. A union of records told apart by a `Literal` tag field (a discriminated
// union of TypedDicts) would check, for a dict tagged with the last member's tag, every member
// before it only to see each refuse the tag. The tables hold, for such a union, the members
// admitting each tag text, so in boolean mode a dict is checked against those members only,
// in member order. Skipping a member is exact only when its check would have refused the dict
// without doing anything observable, so the dispatch is limited to what can be proved so:
// - the tables list a union only when in every member the tag field is required, every field
//   before it (in field order, which is the order the record check visits) has a scalar
//   schema, its own schema is a literal or a union of literals, and the clause shape lets the
//   record check look keys up instead of iterating (a member with a clause admitting extra
//   keys still requires the tag);
// - it applies to an exact `dict` of at most 64 entries whose keys are all exact `str`, so no
//   lookup a member makes can call a key's `__eq__`, and whose tag entry is an exact `str`,
//   which a literal compares with strings only.
// A skipped member would then have looked keys up, tested scalars by their type flags and
// compared two strings before refusing: nothing any Python code can see. A dict without the
// tag is refused by every member. Everything else (str-subclass tags, other keys, dict
// subclasses, JSON values, the collecting modes) goes member by member. The interpreter's recursion
// counter is the one thing skipped members no longer touch, so a walk already at the very edge
// of the interpreter's recursion limit may now succeed where a string comparison of a skipped
// member would have raised `RecursionError`.
//
// Intersection. Every member must admit the value. In collect mode a member that fails only inside
// the value (all its violations lie below the intersection's path) lets the next member be
// checked too, so independent failures of, say, a dataclass's fields are all reported; the
// first failure on the value itself ends the check. Members that descend into the same items
// find the same violations there: the report holds each once (report.h).
//
// Complement. Admits exactly what the inner node refuses; the inner node is always checked
// in boolean mode, so a complement never builds violations it would throw away. When the inner
// node admits the value only because a limit refused something below a complement inside it,
// the complement reports that limit, not a match.
#include <algorithm>

#include "bindings/check/bounds.h"
#include "bindings/check/checks.h"
#include "bindings/check/precompute.h"
#include "bindings/render/value_text.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

inline constexpr size_t MAX_COLLECTING_BRANCHES = 64;
inline constexpr size_t MAX_ALTERNATIVES = 64;

namespace {

// The member texts of one `union_error`.
struct AlternativeList {
    std::vector<std::string> texts;
    bool truncated = false;
};

void push_alternative(AlternativeList& list, std::string text) {
    if (list.texts.size() >= MAX_ALTERNATIVES) {
        list.truncated = true;
        return;
    }
    list.texts.push_back(std::move(text));
}

// Whether the list is full, marking it truncated: the alternative about to be described would
// not show, so its text (a `repr`, for a literal) is not written.
bool list_full(AlternativeList& list) {
    if (list.texts.size() < MAX_ALTERNATIVES) return false;
    list.truncated = true;
    return true;
}

std::string class_name_or_kind(uint64_t index, const SchemaNode& node, const ConstantPool& pool) {
    if (index < pool.size()) return class_name(pool[index]);
    return kind_display_name(node);
}

// Unions and refinements may alternate as deep as the schema, below the deepest level the walk
// checked: the description keeps the walk's stack floor. Once the list is truncated nothing
// more can show, so the description stops there: its cost is bounded by the texts it names, not
// by the members of a wide union.
void describe_alternatives(const SchemaNode& node, const ConstantPool& pool,
                           std::span<const SchemaNode> definitions, AlternativeList& list,
                           uint32_t follow, const StackFloor& floor) {
    if (list.truncated) return;
    floor.check();
    switch (node.kind) {
        case NodeKind::Literal:
            if (list_full(list)) return;
            if (node.word < pool.size())
                push_alternative(list, "the literal " + safe_repr(pool[node.word]));
            else
                push_alternative(list, kind_display_name(node));
            return;
        case NodeKind::Union:
            for (const SchemaNode& m : node.member_nodes()) {
                describe_alternatives(m, pool, definitions, list, follow, floor);
                if (list.truncated) return;
            }
            return;
        case NodeKind::Intersection:
            if (auto cls = intersection_instance_form(node, pool))
                push_alternative(list, class_name_or_kind(*cls, node, pool));
            else
                push_alternative(list, kind_display_name(node));
            return;
        case NodeKind::Complement:
            push_alternative(list, std::string("not ") + kind_display_name(node.inner()));
            return;
        case NodeKind::Instance:
            push_alternative(list, class_name_or_kind(node.word, node, pool));
            return;
        case NodeKind::Refinement:
            describe_alternatives(node.base(), pool, definitions, list, follow, floor);
            return;
        case NodeKind::BackEdge:
            if (node.word < definitions.size() && follow < 4)
                describe_alternatives(definitions[node.word], pool, definitions, list, follow + 1,
                                      floor);
            else
                push_alternative(list, kind_display_name(node));
            return;
        default:
            push_alternative(list, kind_display_name(node));
            return;
    }
}

// Appends a member's findings: all of them, or in fail-fast mode the first violation alone.
void report(WalkContext& ctx, Findings& list) {
    if (list.empty()) return;
    if (ctx.mode == CheckMode::FailFast) {
        ctx.found.push_back(first_violation_of(list.front()));
        return;
    }
    for (Report& r : list) ctx.found.push_back(std::move(r));
}

// The expected text of a union's `union_error`: the alternatives its members name, the first
// MAX_ALTERNATIVES of them.
std::string union_expected(const SchemaNode& node, const WalkShared& shared) {
    AlternativeList list;
    for (const SchemaNode& m : node.member_nodes()) {
        describe_alternatives(m, shared.pool, shared.definitions, list, 0, shared.stack_floor);
        if (list.truncated) break;
    }
    std::string expected = "one of: ";
    for (size_t i = 0; i < list.texts.size(); ++i) {
        if (i) expected += ", ";
        expected += list.texts[i];
    }
    if (list.truncated) expected += ", ...";
    return expected;
}

// The text depends on the union's members alone, so it is written once per walk: a union that
// refuses a thousand values names its alternatives once. (The reprs of the literals are calls
// into the constants' code, taken like every such call as a function of its argument, calls.h.)
template <class V>
[[gnu::cold, gnu::noinline]] void push_union_error(const SchemaNode& node, V value,
                                                   WalkContext& ctx) {
    WalkShared& shared = ctx.shared;
    if (!shared.union_texts) shared.union_texts = std::make_unique<PointerMap<std::string>>();
    const uintptr_t key = SchemaNode::ident(node.a);
    if (key == 0) {  // no member list to name it by
        push_violation(ctx, ViolationCode::UnionError, union_expected(node, shared), value);
        return;
    }
    const std::string* known = shared.union_texts->find(key);
    if (!known) known = shared.union_texts->insert(key, union_expected(node, shared)).first;
    push_violation(ctx, ViolationCode::UnionError, *known, value);
}

// The literal sets of an all-literal union, or null.
[[gnu::always_inline]] inline const LiteralSets* literal_sets_of(const SchemaNode& node,
                                                                 const WalkContext& ctx) {
    if (!ctx.shared.tables) return nullptr;
    // Only all-literal unions have sets; a first member of another kind saves the lookup.
    if (node.member_nodes().empty() || node.member_nodes()[0].kind != NodeKind::Literal)
        return nullptr;
    return ctx.shared.tables->literals(SchemaNode::ident(node.a));
}

// The literal-set probe of a JSON value, read on the tree (a JSON number without a fraction
// becomes an exact int, a string an exact str, anything else a value of another type, which no
// member of complete sets admits); undecided: the members decide.
[[gnu::always_inline]] inline Shortcut json_literal_set_answer(const SchemaNode& node,
                                                               const JsonValue& value,
                                                               const WalkContext& ctx) {
    const LiteralSets* sets = literal_sets_of(node, ctx);
    if (!sets) return Shortcut::Undecided;
    const json::Kind kind = value.kind();
    if (kind != json::Kind::int64 && kind != json::Kind::string)
        return sets->complete ? Shortcut::Refused : Shortcut::Undecided;
    const bool found = kind == json::Kind::int64 ? sets->ints.contains(value.int64())
                                                 : sets->texts.find(value.text()) != nullptr;
    return found ? Shortcut::Admitted : Shortcut::Refused;
}

// The literal-set probe; undecided: the members decide.
[[gnu::always_inline]] inline Shortcut literal_set_answer(const SchemaNode& node, PyObject* value,
                                                          const WalkContext& ctx) {
    const LiteralSets* sets = literal_sets_of(node, ctx);
    if (!sets) return Shortcut::Undecided;
    // A value the sets cannot hold: with every constant in them, no member admits it.
    const Shortcut outside = sets->complete ? Shortcut::Refused : Shortcut::Undecided;
    PyTypeObject* type = Py_TYPE(value);
    if (type != &PyLong_Type && type != &PyUnicode_Type) return outside;
    if (type == &PyLong_Type) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return outside;
        }
        return sets->ints.contains(v) ? Shortcut::Admitted : Shortcut::Refused;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (!utf8) {
        PyErr_Clear();  // a lone surrogate
        return outside;
    }
    return sets->texts.find(std::string_view(utf8, static_cast<size_t>(size))) ? Shortcut::Admitted
                                                                               : Shortcut::Refused;
}

template <class V>
[[gnu::always_inline]] inline Shortcut literal_answer(const SchemaNode& node, V value,
                                                      const WalkContext& ctx) {
    if constexpr (V::is_python)
        return literal_set_answer(node, value.object(), ctx);
    else
        return json_literal_set_answer(node, value, ctx);
}

// Whether a shortcut may answer for the members of a union checked here. At the nesting limit
// each member would be refused by it, and the refusal counted (the memo and the complements
// read the count), so there the members decide.
inline bool shortcut_allowed(const WalkShared& shared) { return shared.depth < MAX_WALK_DEPTH; }

// A shortcut answered for the members: the walk's peak moves as their checks, one level down,
// would have moved it, so that the height the memo keeps for a computation around this union is
// never less than the walk without the shortcut would reach (memo.h).
inline void as_if_members_checked(WalkShared& shared) {
    if ((shared.depth & 31) == 0 || shared.depth >= EXACT_PEAK_DEPTH)
        shared.depth_peak = std::max(shared.depth_peak, shared.depth + 1);
}

// Dicts with more entries than this go member by member: the dispatch reads every key once,
// which for a large dict costs more than the few lookups each member makes.
inline constexpr Py_ssize_t MAX_DISPATCH_ENTRIES = 64;

// The tag dispatch; undecided: the members decide.
Shortcut tag_dispatch_answer(const SchemaNode& node, PyObject* value, WalkContext& ctx) {
    if (!Py_IS_TYPE(value, &PyDict_Type) || !ctx.shared.tables) return Shortcut::Undecided;
    std::span<const SchemaNode> members = node.member_nodes();
    // Only unions of records have a dispatch; a first member of another kind saves the lookup.
    if (members.empty() || members[0].kind != NodeKind::Record) return Shortcut::Undecided;
    const TagDispatch* tags = ctx.shared.tables->tagged(SchemaNode::ident(node.a));
    if (!tags || PyDict_GET_SIZE(value) > MAX_DISPATCH_ENTRIES) return Shortcut::Undecided;
    // With every key an exact str, no lookup a skipped member would make can call Python code.
    PyObject* tag = nullptr;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(value, &pos, &k, &v)) {
        if (!Py_IS_TYPE(k, &PyUnicode_Type)) return Shortcut::Undecided;
        if (k == tags->key) tag = v;
    }
    if (!tag) {
        // An equal key that is not the interned one, or none at all: the tag is required everywhere.
        tag = PyDict_GetItemWithError(value, tags->key);
        if (!tag) {
            if (!PyErr_Occurred()) return Shortcut::Refused;
            PyErr_Clear();
            return Shortcut::Undecided;
        }
    }
    if (!Py_IS_TYPE(tag, &PyUnicode_Type)) return Shortcut::Undecided;
    const TagDispatch::Text* found = tags->find(tag, exact_str_hash(tag));
    if (!found) return Shortcut::Refused;
    for (uint32_t i = 0; i < found->count; ++i) {
        RetryScope retry(ctx.shared, i + 1 < found->count);
        if (check_node(members[tags->members[found->first + i]], PyValue{value}, ctx))
            return Shortcut::Admitted;
    }
    return Shortcut::Refused;
}

// The levels left to the members of a union checked at the current walk level.
inline int64_t levels_for_members(const WalkShared& shared) {
    return static_cast<int64_t>(MAX_WALK_DEPTH) - static_cast<int64_t>(shared.depth);
}

// A member's violations, as the collecting modes gather them (every one, at the member's own
// depth), and what the union's choice of report reads from them.
struct Branch {
    Findings found;
    bool collected = false;  // false: refused in boolean mode, not yet collected
    bool by_type = false;    // refused by its type test: collected only if its report may count
};

// Collects the violations of `member` in a branch context of its own (collect mode, as for
// every branch). True when the member admits the value after all.
template <class V>
bool collect_branch(const SchemaNode& member, V value, WalkContext& ctx, Branch& branch) {
    WalkContext own = ctx.with_findings(branch.found, CheckMode::Collect);
    branch.collected = true;
    return check_node(member, value, own);
}

// The report of a union no member admits, from the branches of the first members in order:
// the deepest branch, else the first severe one, else a summary.
template <class V>
[[gnu::noinline]] void report_union(const SchemaNode& node, V value, WalkContext& ctx,
                                    std::vector<Branch>& branches) {
    Findings* best = nullptr;
    Findings* severe = nullptr;
    uint32_t best_depth = 0;
    for (Branch& b : branches) {
        const FindingsSummary summary = summarize(b.found);
        if (!severe && summary.severe) severe = &b.found;
        if (!best || summary.depth > best_depth) {
            best = &b.found;
            best_depth = summary.depth;
        }
    }
    if (best && best_depth > 0)
        report(ctx, *best);
    else if (severe)
        report(ctx, *severe);
    else
        push_union_error(node, value, ctx);
}

// The members no boolean probe admitted that may be reported, each with its depth bound
// (bounds.h). The union collects them in order, skipping a member whose bound cannot beat the
// deepest collected so far, nor tie it from an earlier place in the union. (Collecting the
// greatest bounds first skips more members at one place, but meets the values below at more
// places: the walk then remembers less that it can use again, and does more in all.) The report
// chosen from what is collected is the one collecting every member would choose: a skipped
// member is shallower than the best, or as deep and later. Only a best that got deeper than the
// value itself lets a member be skipped, since at depth 0 the choice falls to the first severe
// branch.
//
// A skipped member's depth may be bounded by the levels left here; at a place with more room it
// might beat the best, so what the enclosing walk remembers holds only at places at most as many
// levels higher as its bound allows (`WalkShared::up_slack`, memo.h).
struct Candidate {
    uint32_t by_value;      // holds at any place
    uint32_t by_levels;     // holds where as many walk levels are left, or fewer
    uint32_t by_recursion;  // holds where as many recursion levels are left, or fewer
    uint32_t index;
};

template <class V>
[[gnu::noinline]] std::vector<Candidate> order_members(std::span<const SchemaNode> members, V value,
                                                       WalkShared& shared,
                                                       const std::vector<Branch>& branches) {
    // What the value bounds holds for every member, at any place.
    uint32_t by_value = ValueHeights::UNBOUNDED;
    if constexpr (V::is_python) {
        if (!shared.heights) shared.heights = std::make_unique<ValueHeights>();
        by_value = shared.heights->of(value.object(), shared.poll, shared.user_calls);
        if (shared.poll.stopped() && !shared.stop) stash_fatal_error(shared);
    }
    // What the levels left bound: only once a limit has refused something.
    const bool near_limits = shared.depth_hits != 0 || shared.level_hits != 0;
    if (near_limits && !shared.bounds)
        shared.bounds = std::make_unique<DepthBounds>(shared.definitions);
    // The recursion levels left, and whether a back edge at this value opens one. Counting
    // levels by steps holds only for a value without cycles, which is what a bounded height
    // says.
    const auto recursion =
        static_cast<int64_t>(MAX_RECURSION_DEPTH) - static_cast<int64_t>(shared.guard.levels);
    const bool fresh =
        shared.guard.pairs.empty() || shared.guard.pairs.back().identity != value.identity();
    const bool acyclic = by_value != ValueHeights::UNBOUNDED;
    std::vector<Candidate> order;
    order.reserve(branches.size());
    for (size_t i = 0; i < branches.size(); ++i) {
        if (branches[i].collected || branches[i].by_type) continue;
        const uint32_t by_levels = near_limits
                                       ? shared.bounds->of(members[i], levels_for_members(shared))
                                       : ValueHeights::UNBOUNDED;
        const uint32_t by_recursion =
            near_limits && acyclic ? shared.bounds->by_recursion(members[i], recursion, fresh)
                                   : ValueHeights::UNBOUNDED;
        order.push_back({by_value, by_levels, by_recursion, static_cast<uint32_t>(i)});
    }
    return order;
}

// A member skipped on the bound the levels set: the walk may move this union up as long as that
// bound stays below what the member must reach to be reported.
[[gnu::cold, gnu::noinline]] void skipped_by_levels(WalkShared& shared, const SchemaNode& member,
                                                    uint32_t reach) {
    const int64_t levels = levels_for_members(shared);
    uint64_t slack = 0;
    while (levels + static_cast<int64_t>(slack) < static_cast<int64_t>(MAX_WALK_DEPTH) &&
           shared.bounds->of(member, levels + static_cast<int64_t>(slack) + 1) < reach)
        ++slack;
    shared.up_slack = std::min(shared.up_slack, slack);
}

// Collects the candidates in order, skipping those that cannot be reported (above). True when a
// member admits the value after all.
template <class V>
bool collect_deepest(std::span<const SchemaNode> members, V value, WalkContext& ctx,
                     std::vector<Branch>& branches) {
    const std::vector<Candidate> order = order_members(members, value, ctx.shared, branches);
    bool found = false;
    uint32_t best = 0, best_depth = 0;
    // Whether a limit refused something in the best member: the walk then remembers this
    // union's report for that limit's level alone, and a skip on the bound of the same measure
    // costs it nothing. Elsewhere such a skip would narrow where the report may be reused, which
    // can cost more than collecting the member.
    bool best_met_nesting = false, best_met_recursion = false;
    for (const Candidate& c : order) {
        if (found && best_depth > 0) {
            // The depth the member must reach to be reported.
            const uint32_t reach = best_depth + (c.index > best ? 1 : 0);
            if (c.by_value < reach || (best_met_recursion && c.by_recursion < reach)) continue;
            if (best_met_nesting && c.by_levels < reach) {
                skipped_by_levels(ctx.shared, members[c.index], reach);
                continue;
            }
        }
        if (ctx.stopped()) return false;
        Branch& branch = branches[c.index];
        const uint32_t nesting_before = ctx.shared.depth_hits;
        const uint32_t recursion_before = ctx.shared.level_hits;
        if (collect_branch(members[c.index], value, ctx, branch)) return true;
        const uint32_t depth = summarize(branch.found).depth;
        if (!found || depth > best_depth || (depth == best_depth && c.index < best)) {
            found = true;
            best = c.index;
            best_depth = depth;
            best_met_nesting = ctx.shared.depth_hits != nesting_before;
            best_met_recursion = ctx.shared.level_hits != recursion_before;
        }
    }
    return false;
}

// The collecting modes. Each member is asked in boolean mode first where that is free to do: a
// member that runs no user code (or that refuses the value's shape outright) is decided without
// building anything, and only when no member admits the value are the violations of those
// members collected, which then reports exactly what collecting each member in turn would
// have. A member that may run user code is collected straight away, as always, so user code
// sees the same calls; before it runs, the members refused so far are collected, so that their
// reports read the value as it was before that code could change it.
template <class V>
[[gnu::noinline]] bool check_union_collecting(const SchemaNode& node, V value, WalkContext& ctx) {
    // An all-literal union may decide by its sets. When they refuse the value, every member is
    // a literal refusing it by comparing types, and then integers or texts (no user code): each
    // would report the value itself, none deeper and none severely, so the report is the summary
    // whatever is collected.
    if (shortcut_allowed(ctx.shared)) {
        const Shortcut known = literal_answer(node, value, ctx);
        if (known != Shortcut::Undecided) {
            as_if_members_checked(ctx.shared);
            if (known == Shortcut::Admitted) return true;
            push_union_error(node, value, ctx);
            return false;
        }
    }
    std::span<const SchemaNode> members = node.member_nodes();
    const UnionFacts* facts =
        ctx.shared.tables ? ctx.shared.tables->union_of(SchemaNode::ident(node.a)) : nullptr;
    const ShapeSet shape = facts ? value.shape() : shape::ALL;
    const size_t collecting = std::min(members.size(), MAX_COLLECTING_BRANCHES);
    std::vector<Branch> branches(collecting);
    size_t pending = 0;  // branches before this index are collected
    auto collect_pending = [&](size_t upto) {
        for (; pending < upto; ++pending) {
            if (branches[pending].collected || branches[pending].by_type) continue;
            if (ctx.stopped()) return false;
            if (collect_branch(members[pending], value, ctx, branches[pending])) return true;
        }
        return false;
    };
    // Every member may be asked again, when it is collected.
    RetryScope retry(ctx.shared, true);
    // Where the value is known to be outside, no member admits it: the boolean probes, which
    // look for one that does, are skipped.
    const bool outsider = ctx.shared.outsider_depth == ctx.shared.depth;
    for (size_t i = 0; i < members.size(); ++i) {
        if (ctx.stopped()) return false;
        if (i >= MAX_COLLECTING_BRANCHES) {
            if (facts && !(facts->shapes[i] & shape)) continue;
            if (!(facts && facts->quiet[i]) && collect_pending(collecting)) return true;
            BooleanProbe probe(ctx);
            if (check_node(members[i], value, probe.ctx)) return true;
            continue;
        }
        if (facts && !(facts->shapes[i] & shape)) {
            branches[i].by_type = true;  // refused by its type test
            continue;
        }
        if (facts && facts->quiet[i]) {
            if (outsider) continue;
            BooleanProbe probe(ctx);
            if (check_node(members[i], value, probe.ctx)) return true;
            continue;
        }
        if (collect_pending(i)) return true;
        if (collect_branch(members[i], value, ctx, branches[i])) return true;
    }
    if (ctx.stopped()) return false;
    if (pending == 0 && facts && collecting > 1) {
        // No member ran user code, so none was collected yet, and none needs to be collected
        // before another: the deepest is found with the least collecting (bounds.h).
        if (collect_deepest(members, value, ctx, branches)) return true;
    } else if (collect_pending(collecting)) {
        return true;
    }
    if (ctx.stopped()) return false;
    // A member refused by its type test fails at the value itself: its report counts only when
    // no other member got deeper, as a severe failure or in the summary.
    bool deeper = false;
    for (const Branch& b : branches)
        if (summarize(b.found).depth > 0) deeper = true;
    if (!deeper) {
        for (size_t i = 0; i < collecting; ++i) {
            if (!branches[i].by_type) continue;
            if (ctx.stopped()) return false;
            // Its type test refuses the value, so this cannot admit it.
            collect_branch(members[i], value, ctx, branches[i]);
        }
        if (ctx.stopped()) return false;
    }
    report_union(node, value, ctx, branches);
    return false;
}

}  // namespace

template <class V>
bool check_union(const SchemaNode& node, V value, WalkContext& ctx) {
    if (!ctx.boolean()) return check_union_collecting(node, value, ctx);
    if (shortcut_allowed(ctx.shared)) {
        Shortcut answer = literal_answer(node, value, ctx);
        if constexpr (V::is_python)
            if (answer == Shortcut::Undecided)
                answer = tag_dispatch_answer(node, value.object(), ctx);
        if (answer != Shortcut::Undecided) {
            as_if_members_checked(ctx.shared);
            return answer == Shortcut::Admitted;
        }
    }
    std::span<const SchemaNode> members = node.member_nodes();
    const UnionFacts* facts =
        ctx.shared.tables ? ctx.shared.tables->union_of(SchemaNode::ident(node.a)) : nullptr;
    if (!facts) {
        for (size_t i = 0; i < members.size(); ++i) {
            RetryScope retry(ctx.shared, i + 1 < members.size());
            if (check_node(members[i], value, ctx)) return true;
        }
        return false;
    }
    // Members that cannot admit the value's shape refuse it by a type test: skip them. A member
    // with others left to try after it may see its values again.
    const ShapeSet shape = value.shape();
    for (size_t i = 0; i < members.size(); ++i) {
        if (!(facts->shapes[i] & shape)) continue;
        RetryScope retry(ctx.shared, (facts->later[i] & shape) != 0);
        if (check_node(members[i], value, ctx)) return true;
    }
    return false;
}

template <class V>
bool check_intersection(const SchemaNode& node, V value, WalkContext& ctx) {
    std::span<const SchemaNode> members = node.member_nodes();
    // Every member checks the same value: each may meet the values of the ones before it.
    RetryScope retry(ctx.shared, members.size() > 1);
    if (ctx.mode != CheckMode::Collect) {
        for (const SchemaNode& m : members)
            if (!check_node(m, value, ctx)) return false;
        return true;
    }
    bool all = true;
    for (const SchemaNode& m : members) {
        if (ctx.stopped()) return false;
        const size_t before = ctx.found.size();
        all = check_node(m, value, ctx) && all;
        if (!all && summarize(std::span<const Report>(ctx.found).subspan(before)).shallow)
            return false;
    }
    return all;
}

// A complement's inner node is checked one complement deeper: refusals by the limits below it are
// counted on the other parity (walk.h).
template <class V>
bool inner_admits(const SchemaNode& inner, V value, WalkContext& ctx) {
    ++ctx.shared.negations;
    const bool admitted = check_node(inner, value, ctx);
    --ctx.shared.negations;
    return admitted;
}

template <class V>
bool check_complement(const SchemaNode& node, V value, WalkContext& ctx) {
    const SchemaNode& inner = node.inner();
    if (ctx.boolean()) return !inner_admits(inner, value, ctx) && !ctx.stopped();
    WalkShared& shared = ctx.shared;
    const uint32_t depth_hits = shared.depth_hits;
    // Refusals that turn into an admission of the inner node: below an odd number of
    // complements inside it, the parity of the complements open here.
    const uint32_t turning = shared.limit_hits[shared.negations & 1];
    BooleanProbe probe(ctx);
    const bool admitted = inner_admits(inner, value, probe.ctx);
    if (ctx.stopped()) return false;
    if (!admitted) return true;
    if (shared.limit_hits[shared.negations & 1] != turning) {
        // The inner node admitted the value because a limit refused something inside it: the
        // limit is what refuses the value, not a match.
        if (shared.depth_hits != depth_hits)
            push_violation(ctx, ViolationCode::RecursionLimit,
                           "at most " + std::to_string(MAX_WALK_DEPTH) + " levels of nesting",
                           value);
        else
            push_violation(
                ctx, ViolationCode::RecursionLimit,
                "at most " + std::to_string(MAX_RECURSION_DEPTH) + " levels of recursion", value);
        return false;
    }
    push_violation(ctx, ViolationCode::UnexpectedMatch,
                   std::string("not ") + kind_display_name(inner), value);
    return false;
}

KESTRUNE_INSTANTIATE_CHECK(check_union)
KESTRUNE_INSTANTIATE_CHECK(check_intersection)
KESTRUNE_INSTANTIATE_CHECK(check_complement)

}  // namespace kestrune
