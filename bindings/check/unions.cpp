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
// that grows with them, and the union chooses from their summaries. A member refused outright
// by its type test fails at the value itself and is collected only when no other got deeper (an
// intersection refused by its second member's type test may already have failed deeper inside
// by its first, so that is not outright: schema_facts.h). Members past
// the 64th are only asked yes or no, which bounds the cost of very wide unions; they never become
// the report.
//
// Literal members. The normal form sorts a union's members by kind, so its literals stand in one
// run, after the scalars and before every other kind, and the validator's tables hold native sets
// of their constants of exactly `int` (within 64 bits) and `str` (precompute.h, `LiteralSets`).
// A literal admits only its constant's exact type, so the sets answer for the whole run, with one
// probe, an exact int or str (a JSON integer or string, read on the tree): no literal outside the
// sets can admit it, and none of them runs any code on it. Any other value (a bool, a subclass,
// a float, an integer beyond 64 bits) is refused by every literal in the sets without a
// comparison, and is left to the few literals they do not hold, in member order, which compare
// as they always did (an object's own `==` included, called exactly where it was). The scalars
// before the run decide by their type tests; the members after it are checked as in any union.
// So a value's cost under a union does not grow with its literals. In the collecting modes the
// literals the sets refused are not collected: each would report the value itself, none deeper
// and none severely, so no report the union can choose is theirs, and the summary names the
// alternatives as before. A union of literals alone that the sets refuse reports that summary at
// once, so a wide union costs a violation what a narrow one does. No shortcut answers at the
// nesting limit, where every member is refused by the limit and the walk counts that; below it no
// literal meets a limit, so the sets answer under a reading of the limits too.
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
// compared two strings before refusing: nothing any Python code can see. Those fields stand one
// level below the member, so the dispatch is made only where that level is below the nesting
// limit, which would otherwise refuse them first (see "Skips and the limits"). A dict without the
// tag is refused by every member. A JSON object read on its tree, whose keys are texts, each
// once, is dispatched by the UTF-8 text of a string tag, whatever its size, and a tag of another
// type is refused where every tag's constants are `str`: a skipped member checks an object's
// members in document order, so it could meet a field that calls user code before the tag, which
// a walk of the dict the object parses to never runs (where that dict is too large to dispatch,
// its members reach the tag before any such field). Everything else (str-subclass tags, other
// keys, dict subclasses, the collecting modes) goes member by member. The interpreter's recursion
// counter is the one thing skipped members no longer touch, so a walk already at the very edge
// of the interpreter's recursion limit may now succeed where a string comparison of a skipped
// member would have raised `RecursionError`.
//
// Skips and the limits. A member skipped because its shapes exclude the value's (value_shape.h)
// would have been refused by a type test, and a refusal is a refusal, except where a limit makes
// it: under a reading of the limits (walk.h, `Reading`) a refusal by a limit admits, and a
// complement asks for such a reading only when its plain check met a limit. A member's type test
// may stand a few levels below it (a back edge, a union, a refinement on the way), and the walk
// may stand close enough to the nesting limit for the limit to come first, or at the recursion
// limit with a back edge on the way that opens a level: skipping that member would hide the very
// refusal that turns into an admission. So a union skips by shape only where every member it
// skips reaches its type test clear of both limits (`skips_clear_of_limits`), and checks its
// members one by one elsewhere. The same holds of the tag dispatch, whose skipped members would
// refuse the tag one level further down. A validator without a complement asks for no reading:
// there a refusal by a limit is a refusal like any other, and a union skips by shape at every
// level (near the recursion limit, checking members one by one would decide the same answers
// many times over, since each met limit keeps an answer for one place alone, memo.h).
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
#include <bit>

#include "bindings/check/bounds.h"
#include "bindings/check/checks.h"
#include "bindings/check/precompute.h"
#include "bindings/render/value_text.h"
#include "core/ir/finish.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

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

std::string class_name_or_kind(uint64_t index, const SchemaNode& node, WalkShared& shared) {
    if (index < shared.pool.size()) return counted_class_name(shared.pool[index], shared);
    return kind_display_name(node);
}

// Unions and refinements may alternate as deep as the schema, below the deepest level the walk
// checked: the description keeps the walk's stack floor. Once the list is truncated nothing
// more can show, so the description stops there: its cost is bounded by the texts it names, not
// by the members of a wide union.
void describe_alternatives(const SchemaNode& node, WalkShared& shared, AlternativeList& list,
                           uint32_t follow) {
    if (list.truncated) return;
    shared.stack_floor.check();
    const ConstantPool& pool = shared.pool;
    switch (node.kind) {
        case NodeKind::Literal:
            if (list_full(list)) return;
            if (node.word < pool.size())
                push_alternative(list, "the literal " + constant_text(pool[node.word], shared));
            else
                push_alternative(list, kind_display_name(node));
            return;
        case NodeKind::Union:
            for (const SchemaNode& m : node.member_nodes()) {
                describe_alternatives(m, shared, list, follow);
                if (list.truncated) return;
            }
            return;
        case NodeKind::Intersection:
            if (auto cls = intersection_instance_form(node, pool))
                push_alternative(list, class_name_or_kind(*cls, node, shared));
            else
                push_alternative(list, kind_display_name(node));
            return;
        case NodeKind::Complement:
            push_alternative(list, std::string("not ") + kind_display_name(node.inner()));
            return;
        case NodeKind::Instance:
            push_alternative(list, class_name_or_kind(node.word, node, shared));
            return;
        case NodeKind::Refinement:
            describe_alternatives(node.base(), shared, list, follow);
            return;
        case NodeKind::BackEdge:
            if (node.word < shared.definitions.size() && follow < 4)
                describe_alternatives(shared.definitions[node.word], shared, list, follow + 1);
            else
                push_alternative(list, kind_display_name(node));
            return;
        default:
            push_alternative(list, kind_display_name(node));
            return;
    }
}

// `summarize` of a member's findings, which hold millions where the member refused a long
// sequence item by item: pending signals are looked at as they are gone through (a handler's
// exception stops the walk, and nobody reads what the summary of those gone through decides).
[[gnu::noinline]] FindingsSummary summarized_long(std::span<const Report> found,
                                                  WalkShared& shared) {
    FindingsSummary s;
    for (size_t start = 0; start < found.size(); start += INTERRUPT_POLL_STEPS) {
        const size_t n = std::min<size_t>(INTERRUPT_POLL_STEPS, found.size() - start);
        const FindingsSummary part = summarize(found.subspan(start, n));
        s.depth = std::max(s.depth, part.depth);
        s.severe = s.severe || part.severe;
        s.shallow = s.shallow || part.shallow;
        if (interrupted(shared, static_cast<uint32_t>(n))) break;
    }
    return s;
}

inline FindingsSummary summarized(std::span<const Report> found, WalkShared& shared) {
    if (found.size() <= INTERRUPT_POLL_STEPS) [[likely]]
        return summarize(found);
    return summarized_long(found, shared);
}

// Appends a member's findings: all of them, or in fail-fast mode the first violation alone.
void report(WalkContext& ctx, Findings& list) {
    if (list.empty()) return;
    if (list.front()->count() != 0) {
        ctx.shared.has_real = true;
        if (ctx.mode == CheckMode::FailFast) {
            ctx.found.push_back(first_violation_of(list.front()));
            return;
        }
    }
    // All of them (ghosts, where the list reported into has its first violation already): a
    // member that refused a long sequence item by item found millions.
    for (size_t i = 0; i < list.size(); ++i) {
        ctx.found.push_back(std::move(list[i]));
        if ((i + 1) % INTERRUPT_POLL_STEPS == 0) interrupted(ctx.shared, INTERRUPT_POLL_STEPS);
    }
}

// The expected text of a union's `union_error`: the alternatives its members name, the first
// MAX_ALTERNATIVES of them.
std::string union_expected(const SchemaNode& node, WalkShared& shared) {
    AlternativeList list;
    for (const SchemaNode& m : node.member_nodes()) {
        describe_alternatives(m, shared, list, 0);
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

// A copy of a union's text for a violation, made out of the cold code that reports it: there the
// compiler copies byte by byte (`rep movsb`), which instruction counts weigh per byte.
[[gnu::noinline, gnu::hot]] std::string copy_of(const std::string& text) { return text; }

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
    push_violation(ctx, ViolationCode::UnionError, copy_of(*known), value);
}

// The literal sets of an all-literal union, or null.
[[gnu::always_inline]] inline const LiteralSets* literal_sets_of(const SchemaNode& node,
                                                                 const WalkContext& ctx) {
    if (!ctx.shared.lookups) return nullptr;
    // Members are sorted by kind: a union whose first and last members are literals holds
    // nothing else, and a first member of another kind saves the lookup.
    std::span<const SchemaNode> members = node.member_nodes();
    if (members.empty() || members.front().kind != NodeKind::Literal ||
        members.back().kind != NodeKind::Literal)
        return nullptr;
    return ctx.shared.lookups->literals(SchemaNode::ident(node.a));
}

// What the literal members answer for an exact str that is not all ASCII: found in the sets,
// or not there, which leaves the literals outside the sets to decide only a text with a lone
// surrogate. The text is encoded into a buffer of the walk's, not into the value, which would
// keep a UTF-8 copy of every text checked; a text longer than the longest in the sets is not
// there whatever it holds (each code point takes a UTF-8 byte at least).
[[gnu::noinline]] Shortcut wide_text_answer(const LiteralSets& sets, PyObject* value) {
    const Shortcut absent = sets.other_texts ? Shortcut::Undecided : Shortcut::Refused;
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(value));
    if (length > sets.longest_text) return absent;
    char small[256];
    std::string large;
    char* out = small;
    if (sets.longest_text > sizeof small) {
        large.resize(sets.longest_text);
        out = large.data();
    }
    const int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    size_t n = 0;
    auto put = [&](Py_UCS4 byte) { out[n++] = static_cast<char>(byte); };
    for (size_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c < 0xE000) return absent;
        const size_t bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (n + bytes > sets.longest_text) return absent;
        switch (bytes) {
            case 1:
                put(c);
                break;
            case 2:
                put(0xC0 | c >> 6);
                put(0x80 | (c & 0x3F));
                break;
            case 3:
                put(0xE0 | c >> 12);
                put(0x80 | (c >> 6 & 0x3F));
                put(0x80 | (c & 0x3F));
                break;
            default:
                put(0xF0 | c >> 18);
                put(0x80 | (c >> 12 & 0x3F));
                put(0x80 | (c >> 6 & 0x3F));
                put(0x80 | (c & 0x3F));
        }
    }
    return sets.texts.find(std::string_view(out, n)) ? Shortcut::Admitted : Shortcut::Refused;
}

// The same for any exact str: an ASCII text is its own UTF-8 form.
inline Shortcut text_answer(const LiteralSets& sets, PyObject* value) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(value) < 0) {
        PyErr_Clear();
        return sets.other_texts ? Shortcut::Undecided : Shortcut::Refused;
    }
#endif
    if (!PyUnicode_IS_ASCII(value)) return wide_text_answer(sets, value);
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(value));
    return length <= sets.longest_text &&
                   sets.texts.find(
                       std::string_view(static_cast<const char*>(PyUnicode_DATA(value)), length))
               ? Shortcut::Admitted
               : Shortcut::Refused;
}

// What a union's literal members answer for a value, from their sets: admitted by one of them,
// refused by every one (none running any code), or undecided, where only the literals outside
// the sets may admit it (`others`; refused where there are none).
[[gnu::always_inline]] inline Shortcut literal_set_answer(const LiteralSets& sets,
                                                          PyObject* value) {
    // Worked out where it is needed only: read before the conversion's call, it would be kept
    // across it for every item of a list of literals.
    const auto outside = [&sets] {
        return sets.others.empty() ? Shortcut::Refused : Shortcut::Undecided;
    };
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyLong_Type) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return outside();
        }
        return sets.ints.contains(v) ? Shortcut::Admitted : Shortcut::Refused;
    }
    if (type == &PyUnicode_Type) return text_answer(sets, value);
    return outside();
}

// The same probe of a JSON value, read on the tree: a JSON number without a fraction becomes an
// exact int, a string an exact str (never with a lone surrogate), anything else a value of
// another type.
[[gnu::always_inline]] inline Shortcut literal_set_answer(const LiteralSets& sets,
                                                          const JsonValue& value) {
    const json::Kind kind = value.kind();
    if (kind != json::Kind::int64 && kind != json::Kind::string)
        return sets.others.empty() ? Shortcut::Refused : Shortcut::Undecided;
    const bool found = kind == json::Kind::int64 ? sets.ints.contains(value.int64())
                                                 : sets.texts.find(value.text()) != nullptr;
    return found ? Shortcut::Admitted : Shortcut::Refused;
}

template <class V>
[[gnu::always_inline]] inline Shortcut literal_set_answer(const LiteralSets& sets, V value) {
    if constexpr (V::is_python)
        return literal_set_answer(sets, value.object());
    else
        return literal_set_answer(sets, static_cast<const JsonValue&>(value));
}

// The same, out of line: the probe of a union with other members, whose walk is out of line too,
// so that the all-literal unions keep the probe inline where they are checked.
template <class V>
[[gnu::noinline]] Shortcut literal_run_answer(const LiteralSets& sets, V value) {
    return literal_set_answer(sets, value);
}

// The answer of an all-literal union's sets; undecided: the members decide.
template <class V>
[[gnu::always_inline]] inline Shortcut literal_answer(const SchemaNode& node, V value,
                                                      const WalkContext& ctx) {
    const LiteralSets* sets = literal_sets_of(node, ctx);
    return sets ? literal_set_answer(*sets, value) : Shortcut::Undecided;
}

// The members of a union that a value leaves to check after its literal members answered by
// their sets: all of them (`first` and `end` the member count), or all but the literals, or all
// but those the sets hold (`kept`: the others among the literals). `mask`: the members left out,
// of the first 64.
struct LiteralSkip {
    size_t first;
    size_t end;
    std::span<const uint32_t> kept;
    uint64_t mask = 0;

    static LiteralSkip none(size_t members) { return {members, members, {}, 0}; }
    // After the sets refused the value (`refused`), or left it to the others.
    static LiteralSkip after(const LiteralSets& sets, bool refused) {
        if (refused) return {sets.first, sets.end, {}, sets.run_mask};
        return {sets.first, sets.end, sets.others, sets.run_mask & ~sets.others_mask};
    }
};

// A union's members in member order, without those a `LiteralSkip` leaves out: the literal
// members are one run, so leaving them out costs a jump, not a step per literal.
class MemberOrder {
public:
    MemberOrder(size_t count, const LiteralSkip& skip) : count_(count), skip_(skip) { enter(); }
    bool done() const { return i_ >= count_; }
    size_t operator*() const { return i_; }
    void next() {
        if (in_run_) {
            ++k_;
            in_run_ = k_ < skip_.kept.size();
            i_ = in_run_ ? skip_.kept[k_] : skip_.end;
            return;
        }
        ++i_;
        enter();
    }

private:
    void enter() {
        if (i_ != skip_.first || skip_.first >= skip_.end) return;
        in_run_ = !skip_.kept.empty();
        i_ = in_run_ ? skip_.kept[0] : skip_.end;
    }
    size_t count_;
    const LiteralSkip& skip_;
    size_t i_ = 0;
    size_t k_ = 0;
    bool in_run_ = false;
};

// Whether a shortcut may answer for the members of a union checked here. At the nesting limit
// each member would be refused by it, and the refusal counted (the memo and the complements
// read the count), so there the members decide.
inline bool shortcut_allowed(const WalkShared& shared) { return shared.depth < MAX_WALK_DEPTH; }

// What a collecting union's literal members answered by their sets: the value admitted, or the
// first 64 members they leave out. Out of line, so that a union without literals keeps the frame
// it had on the path.
struct LiteralsCollected {
    uint64_t left_out;
    bool admitted;
};

template <class V>
[[gnu::noinline]] LiteralsCollected literals_collected(const LiteralSets& sets, ShapeSet shape,
                                                       V value, WalkContext& ctx) {
    as_if_checked_below(ctx.shared);
    if (sets.lead_shapes & shape) return {0, true};
    const Shortcut known = literal_run_answer(sets, value);
    if (known == Shortcut::Admitted) return {0, true};
    return {LiteralSkip::after(sets, known == Shortcut::Refused).mask, false};
}

// The literal members a collecting union leaves out, as `check_union_collecting` found them
// when the value was not admitted: the sets answer the same every time they are asked, since
// neither an exact int or str nor a value of another type can become the other (none where the
// union has no sets or could not ask them).
template <class V>
LiteralSkip literals_left_out(const UnionFacts* facts, size_t members, V value,
                              const WalkShared& shared) {
    if (!facts || !facts->literals || !shortcut_allowed(shared)) return LiteralSkip::none(members);
    const LiteralSets& sets = *facts->literals;
    return LiteralSkip::after(sets, literal_run_answer(sets, value) == Shortcut::Refused);
}

// Dicts with more entries than this go member by member: the dispatch reads every key once,
// which for a large dict costs more than the few lookups each member makes.
inline constexpr Py_ssize_t MAX_DISPATCH_ENTRIES = 64;

// The tag dispatch; undecided: the members decide. A member skipped would have refused the tag
// (or found it missing) by checking the fields before it, and the tag, one level below itself:
// there the nesting limit must not stand, or it would refuse them first.
Shortcut tag_dispatch_answer(const SchemaNode& node, PyObject* value, WalkContext& ctx) {
    if (!Py_IS_TYPE(value, &PyDict_Type) || !ctx.shared.lookups ||
        ctx.shared.depth + 1 >= MAX_WALK_DEPTH)
        return Shortcut::Undecided;
    std::span<const SchemaNode> members = node.member_nodes();
    // Only unions of records have a dispatch; a first member of another kind saves the lookup.
    if (members.empty() || members[0].kind != NodeKind::Record) return Shortcut::Undecided;
    const TagDispatch* tags = ctx.shared.lookups->tagged(SchemaNode::ident(node.a));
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
    RetryingCheck retrying(ctx.shared, found->count > 1);
    for (uint32_t i = 0; i < found->count; ++i) {
        RetryScope retry(ctx.shared, i + 1 < found->count);
        if (check_node(members[tags->members[found->first + i]], PyValue{value}, ctx))
            return Shortcut::Admitted;
    }
    return Shortcut::Refused;
}

// The tag dispatch of a JSON object, read on its tree (see the file's head); undecided: the
// members decide. Keys of the tree are texts, each once, so the tag is the one member of the
// key's text, and no lookup a skipped member makes runs anything; the tag stands one level
// below, where the nesting limit must not stand.
Shortcut tag_dispatch_answer(const SchemaNode& node, const JsonValue& value, WalkContext& ctx) {
    if (!value.is_object() || !ctx.shared.lookups || ctx.shared.depth + 1 >= MAX_WALK_DEPTH)
        return Shortcut::Undecided;
    std::span<const SchemaNode> members = node.member_nodes();
    if (members.empty() || members[0].kind != NodeKind::Record) return Shortcut::Undecided;
    const TagDispatch* tags = ctx.shared.lookups->tagged(SchemaNode::ident(node.a));
    if (!tags) return Shortcut::Undecided;
    const std::string_view key = tags->key_text;
    const size_t n = value.object_size();
    size_t at = 0;
    while (at < n && value.member_key(at) != key) ++at;
    if (at == n) return Shortcut::Refused;  // the tag is required everywhere
    const JsonValue tag = value.member_value(at);
    // A literal of another type may admit a number or a constant: then the members decide. Those
    // of `str` refuse every other type by comparing types, with nothing run.
    if (!tag.is_str()) return tags->texts_only ? Shortcut::Refused : Shortcut::Undecided;
    const TagDispatch::Text* found = tags->find(tag.text());
    if (!found) return Shortcut::Refused;
    RetryingCheck retrying(ctx.shared, found->count > 1);
    for (uint32_t i = 0; i < found->count; ++i) {
        RetryScope retry(ctx.shared, i + 1 < found->count);
        if (check_node(members[tags->members[found->first + i]], value, ctx))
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
    bool by_type = false;    // refused outright: collected only if its report may count
};

// Collects the violations of `member` in a branch context of its own (collect mode, as for
// every branch). True when the member admits the value after all.
template <class V>
bool collect_branch(const SchemaNode& member, V value, WalkContext& ctx, Branch& branch) {
    WalkContext own = ctx.with_findings(branch.found, CheckMode::Collect);
    branch.collected = true;
    // The member's list is one of its own: its first violation is real (report.h, ghosts),
    // unless the list the union reports into has a real one already, which nothing the union
    // reports can come before.
    const bool had_real = ctx.shared.has_real;
    const bool admitted = check_node(member, value, own);
    ctx.shared.has_real = had_real;
    return admitted;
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
        const FindingsSummary summary = summarized(b.found, ctx.shared);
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

// The members no boolean probe admitted that may be reported. The union collects them in order,
// skipping a member that cannot beat the deepest collected so far, nor tie it from an earlier
// place in the union: the report chosen from what is collected is then the one collecting every
// member would choose. Only a best that got deeper than the value itself lets a member be
// skipped, since at depth 0 the choice falls to the first severe branch. Two bounds tell that a
// member cannot get deep enough (bounds.h):
// - how deep its check can report in this very value, read along what that check reads and
//   whatever the room (`SchemaHeights`): it holds wherever the walk stands, so what the walk
//   remembers of the union holds wherever it would without the skip;
// - how deep it can report with the walk levels left (`DepthBounds`): it holds at this walk level
//   only, so the union skips on it only where its best member met the nesting limit, and what the
//   walk remembers of the union is then kept for this walk level alone anyway (memo.h).
// (Collecting the greatest bounds first would skip more members at one place, but meet the values
// below at more places: the walk then remembers less that it can use again, and does more in
// all.)
template <class V>
[[gnu::always_inline]] inline bool collect_deepest(std::span<const SchemaNode> members, V value,
                                                   WalkContext& ctx,
                                                   std::vector<Branch>& branches) {
    WalkShared& shared = ctx.shared;
    bool found = false;
    uint32_t best_depth = 0;
    // Whether the nesting limit refused something in the best member.
    bool best_met_nesting = false;
    for (size_t i = 0; i < branches.size(); ++i) {
        if (branches[i].collected || branches[i].by_type) continue;
        if (found && best_depth > 0) {
            // The depth the member must reach to be reported (it comes after the best).
            const uint32_t reach = best_depth + 1;
            // Heights are measured of values as they stand (see `check_remembering`).
            if (shared.unretried_calls != shared.memories_calls) [[unlikely]]
                forget_before_user_code(shared);
            // Below a value held at other places too, the heights are kept for the walk with the
            // lasting answers (memo.h, "Values met again").
            std::unique_ptr<SchemaHeights>& heights =
                shared.below_shared ? shared.lasting_heights : shared.heights;
            if (!heights) heights = std::make_unique<SchemaHeights>(shared.definitions);
            if (shared.below_shared)
                shared.holds_lasting = true;
            else
                shared.holds_memories = true;
            if (heights->of(members[i], value, shared) < reach) continue;
            if (shared.stop) return false;
            if (best_met_nesting) {
                if (!shared.bounds)
                    shared.bounds = std::make_unique<DepthBounds>(shared.definitions);
                if (shared.bounds->of(members[i], levels_for_members(shared)) < reach) continue;
            }
        }
        if (ctx.stopped()) return false;
        const uint32_t nesting_before = shared.depth_hits;
        if (collect_branch(members[i], value, ctx, branches[i])) return true;
        const uint32_t depth = summarized(branches[i].found, shared).depth;
        if (!found || depth > best_depth) {
            found = true;
            best_depth = depth;
            best_met_nesting = shared.depth_hits != nesting_before;
        }
    }
    return false;
}

// What a collecting union found of its members for the value at hand: the members that may look
// below the value (all but those refused outright by its shape), those of them that call user
// code or enter recursion, and whether one of those is quiet (asked in boolean mode first).
struct MemberCounts {
    size_t descending;
    size_t sensitive;
    bool probed_sensitive;
    size_t only;  // with `descending` 1: that member
};

// Literal members the sets answered for (`skipped`) are counted as none: they refused the value
// by comparing it, at the value itself, with nothing run.
inline MemberCounts count_members(const UnionFacts* facts, size_t members, ShapeSet shape,
                                  uint64_t skipped) {
    MemberCounts counts{members, members, true, 0};
    if (!facts || members > MAX_COLLECTING_BRANCHES) return counts;
    counts.descending = counts.sensitive = 0;
    counts.probed_sensitive = false;
    for (size_t i = 0; i < members; ++i) {
        if ((facts->outright[i] & shape) || (skipped >> i & 1)) continue;
        ++counts.descending;
        counts.only = i;
        if (facts->sensitive[i]) {
            ++counts.sensitive;
            counts.probed_sensitive = counts.probed_sensitive || facts->quiet[i];
        }
    }
    return counts;
}

// The report of a union whose one member that may look below the value (`only`, when `one`)
// failed at the value itself, or of one where none may: every other member, refused by its type
// test, collected beside that member's branch.
template <class V>
[[gnu::cold, gnu::noinline]] void report_refused_by_type(const SchemaNode& node, V value,
                                                         WalkContext& ctx, size_t only, bool one,
                                                         Branch& own) {
    std::span<const SchemaNode> members = node.member_nodes();
    const UnionFacts* facts =
        ctx.shared.tables ? ctx.shared.tables->union_of(SchemaNode::ident(node.a)) : nullptr;
    const LiteralSkip skip = literals_left_out(facts, members.size(), value, ctx.shared);
    std::vector<Branch> branches(members.size());
    for (MemberOrder order(members.size(), skip); !order.done(); order.next()) {
        const size_t i = *order;
        if (one && i == only) {
            branches[i] = std::move(own);
            continue;
        }
        if (ctx.stopped()) return;
        // Its type test refuses the value, so this cannot admit it.
        collect_branch(members[i], value, ctx, branches[i]);
    }
    if (ctx.stopped()) return;
    report_union(node, value, ctx, branches);
}

// A union where at most one member (`only`, when `one`) may look below the value, the others being
// refused outright by the value's shape: that member decides, and reports unless it failed at the
// value itself; only then do the others count. Nothing retries. The member's check is the walk's
// next level, so this frame holds only its branch; the rest of the report is made out of line.
template <class V>
[[gnu::noinline]] bool collect_only_descending(const SchemaNode& node, V value, WalkContext& ctx,
                                               size_t only, bool one) {
    Branch own;
    if (one) {
        if (collect_branch(node.member_nodes()[only], value, ctx, own)) return true;
        if (ctx.stopped()) return false;
        if (summarized(own.found, ctx.shared).depth > 0) {
            report(ctx, own.found);
            return false;
        }
    }
    report_refused_by_type(node, value, ctx, only, one, own);
    return false;
}

// Every member, where several may look below the value (or the tables do not tell); with
// `Literals`, but for the literal members the sets answered for. A union without them keeps the
// smaller frame of the walk without the skip.
template <bool Literals, class V>
[[gnu::noinline]] bool collect_members(const SchemaNode& node, V value, WalkContext& ctx) {
    // The members' texts wait for the union's answer (`union_text_floor`). A union where one
    // member alone may look below the value needs no such wait: the others are refused by their
    // type tests, and a text the one writes can change only what that member has refused already.
    const DecidingUnion deciding(ctx.shared);
    std::span<const SchemaNode> members = node.member_nodes();
    const UnionFacts* facts =
        ctx.shared.tables ? ctx.shared.tables->union_of(SchemaNode::ident(node.a)) : nullptr;
    const ShapeSet shape = facts ? value.shape() : shape::ALL;
    const LiteralSkip skip = Literals ? literals_left_out(facts, members.size(), value, ctx.shared)
                                      : LiteralSkip::none(members.size());
    const MemberCounts counts = count_members(facts, members.size(), shape, skip.mask);
    const size_t collecting = std::min(members.size(), MAX_COLLECTING_BRANCHES);
    std::vector<Branch> branches(collecting);
    // The literals the sets answered for refused at the value itself, with nothing deeper and
    // nothing severe: their reports could never be chosen, so they are not made.
    for (uint64_t left = skip.mask; left; left &= left - 1)
        branches[static_cast<size_t>(std::countr_zero(left))].collected = true;
    size_t pending = 0;  // branches before this index are collected
    auto collect_pending = [&](size_t upto) {
        for (; pending < upto; ++pending) {
            if (branches[pending].collected || branches[pending].by_type) continue;
            if (ctx.stopped()) return false;
            if (collect_branch(members[pending], value, ctx, branches[pending])) return true;
        }
        return false;
    };
    const bool direct = counts.descending <= 1;
    // A retry can use what the walk remembers where two members may meet each other's values
    // with user code or recursion, or one such member is asked in boolean mode first and may be
    // collected afterwards.
    const bool retrying = !direct && (counts.sensitive > 1 || counts.probed_sensitive);
    // Two members that call user code or enter recursion retry as the boolean walk's union does;
    // one probed and then collected is the report's own retry.
    RetryingCheck schema_retry(ctx.shared, retrying && counts.sensitive > 1);
    ReportRetry report_retry(ctx.shared, retrying && counts.sensitive <= 1);
    RetryScope retry(ctx.shared, retrying);
    // Where the value is known to be outside, no member admits it: the boolean probes, which
    // look for one that does, are skipped.
    const bool outsider = ctx.shared.outsider_depth == ctx.shared.depth;
    for (MemberOrder order(members.size(), skip); !order.done(); order.next()) {
        const size_t i = *order;
        if (ctx.stopped()) return false;
        if (i >= MAX_COLLECTING_BRANCHES) {
            if (facts && !(facts->shapes[i] & shape)) continue;
            if (!(facts && facts->quiet[i]) && collect_pending(collecting)) return true;
            BooleanProbe probe(ctx);
            if (check_node(members[i], value, probe.ctx)) return true;
            continue;
        }
        if (facts && (facts->outright[i] & shape)) {
            branches[i].by_type = true;
            continue;
        }
        if (facts && facts->quiet[i] && !direct) {
            // A member whose shapes exclude the value's refuses it: no probe needed.
            if (outsider || !(facts->shapes[i] & shape)) continue;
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
        // before another: the deepest is found with the least collecting.
        if (collect_deepest(members, value, ctx, branches)) return true;
    } else if (collect_pending(collecting)) {
        return true;
    }
    if (ctx.stopped()) return false;
    // A member refused outright fails at the value itself: its report counts only when no other
    // member got deeper, as a severe failure or in the summary.
    bool deeper = false;
    for (const Branch& b : branches)
        if (summarized(b.found, ctx.shared).depth > 0) deeper = true;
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

// The collecting modes. Each member is asked in boolean mode first where that is free to do: a
// member that runs no user code is decided without building anything, and only when no member
// admits the value are the violations of those members collected, which then reports exactly
// what collecting each member in turn would have. A member that may run user code is collected
// straight away, as always, so user code sees the same calls; before it runs, the members refused
// so far are collected, so that their reports read the value as it was before that code could
// change it. A member that refuses the value's shape at the value itself (`outright`, see
// schema_facts.h) reports there and nowhere deeper: it is collected only when no other member got
// deeper, which is the only case where its report can count.
template <class V>
[[gnu::noinline]] bool check_union_collecting(const SchemaNode& node, V value, WalkContext& ctx) {
    // An all-literal union may decide by its sets. When they refuse the value, every member is
    // a literal refusing it by comparing types, and then integers or texts (no user code): each
    // would report the value itself, none deeper and none severely, so the report is the summary
    // whatever is collected.
    if (shortcut_allowed(ctx.shared)) {
        // Out of line: the probe's registers would widen this frame, which is on the path.
        const LiteralSets* sets = literal_sets_of(node, ctx);
        const Shortcut known = sets ? literal_run_answer(*sets, value) : Shortcut::Undecided;
        if (known != Shortcut::Undecided) {
            as_if_checked_below(ctx.shared);
            if (known == Shortcut::Admitted) return true;
            push_union_error(node, value, ctx);
            return false;
        }
    }
    std::span<const SchemaNode> members = node.member_nodes();
    const UnionFacts* facts =
        ctx.shared.tables ? ctx.shared.tables->union_of(SchemaNode::ident(node.a)) : nullptr;
    const ShapeSet shape = facts ? value.shape() : shape::ALL;
    // Literal members beside others answer by their sets likewise; the members before them are
    // scalars, which run nothing either. The literals left out refuse at the value itself, and
    // the checks below leave them out as well (`literals_left_out`).
    uint64_t left_out = 0;
    const bool literals = facts && facts->literals && shortcut_allowed(ctx.shared);
    if (literals) [[unlikely]] {
        const LiteralsCollected known = literals_collected(*facts->literals, shape, value, ctx);
        if (known.admitted) return true;
        left_out = known.left_out;
    }
    // The members that may look below the value: all but those refused outright, which report at
    // the value itself and check nothing below it. Where only one may, it is collected straight
    // away and nothing retries: no member checks again what it checked, and it is not asked
    // first in boolean mode and collected afterwards. Where several may, each may meet the
    // values another checked, and one asked first may be collected later.
    const MemberCounts counts = count_members(facts, members.size(), shape, left_out);
    if (facts && members.size() <= MAX_COLLECTING_BRANCHES && counts.descending <= 1)
        return collect_only_descending(node, value, ctx, counts.only, counts.descending == 1);
    // Out of line, so that a union of one descending member keeps a small frame on the path.
    return literals ? collect_members<true>(node, value, ctx)
                    : collect_members<false>(node, value, ctx);
}

// Whether the members a union skips for a value of `shape` reach the type tests that refuse
// them clear of both limits. On its way to its type test a member spends up to its value levels
// at the value (a back edge, a union, a refinement ...); where the last of those would stand at
// the nesting limit, or a back edge among them would open a recursion level past the recursion
// limit, the limit refuses the member first, and under a reading of the limits that refusal
// admits (a complement's report asks exactly that, and asks only when the plain check met a
// limit): such members are checked. Where they are skipped, the walk's peaks move as their
// checks would have moved them, so that a computation the memo keeps with the skip is replayed
// only where the skip would be made again (memo.h).
template <class V>
inline bool skips_clear_of_limits(const UnionFacts& facts, ShapeSet shape, V value,
                                  WalkShared& shared) {
    const auto s = static_cast<unsigned>(std::countr_zero(shape));
    const uint16_t levels = facts.skipped_levels[s];
    if (levels == 0) return true;  // no member is skipped
    if (shared.depth + levels > MAX_WALK_DEPTH) return false;
    bool opens_level = false;
    if (facts.skipped_entering >> s & 1) {
        const auto& pairs = shared.guard.pairs;
        opens_level = pairs.empty() || pairs.back().identity != value.identity();
        if (opens_level && shared.guard.levels >= MAX_RECURSION_DEPTH) return false;
    }
    as_if_checked_through(shared, levels);
    if (opens_level) shared.guard_peak = std::max(shared.guard_peak, shared.guard.levels + 1);
    return true;
}

}  // namespace

bool literal_items_fast(const SchemaNode& node, const WalkContext& ctx) {
    if (!ctx.boolean() || !node.prefix().empty() || !node.tail() ||
        node.tail()->kind != NodeKind::Union || !in_fast_lane(ctx.shared))
        return false;
    // The items' checks one level down: none of them at a boundary level, so each would go
    // straight to the union and its sets, and leave the walk's peaks as they are.
    const uint64_t below = ctx.shared.depth + 1;
    return (below & 31) != 0 && below < EXACT_PEAK_DEPTH && below < MAX_WALK_DEPTH &&
           literal_sets_of(*node.tail(), ctx) != nullptr;
}

size_t literal_items(const SchemaNode& node, PyObject* const* items, size_t n, WalkContext& ctx,
                     bool& refused) {
    const LiteralSets& sets = *literal_sets_of(node, ctx);
    for (size_t start = 0; start < n; start += INTERRUPT_POLL_STEPS) {
        const size_t end = std::min<size_t>(n, start + INTERRUPT_POLL_STEPS);
        for (size_t i = start; i < end; ++i) {
            const Shortcut answer = literal_set_answer(sets, items[i]);
            if (answer == Shortcut::Admitted) continue;
            refused = answer == Shortcut::Refused;
            return i;
        }
        if (interrupted(ctx.shared, static_cast<uint32_t>(end - start))) return start;
    }
    return n;
}

// Every member in order, none skipped: under a reading of the limits a member refused by its type
// test may still be admitted by a limit it would meet on the way, at the nesting limit every
// member is refused by the limit, whatever a literal set holds, and near the limits a member's
// type test may stand past one of them.
template <class V>
[[gnu::noinline]] bool check_union_member_by_member(std::span<const SchemaNode> members, V value,
                                                    WalkContext& ctx) {
    RetryingCheck retrying(ctx.shared, members.size() > 1);
    for (size_t i = 0; i < members.size(); ++i) {
        RetryScope retry(ctx.shared, i + 1 < members.size());
        if (check_node(members[i], value, ctx)) return true;
    }
    return false;
}

// The same but for the literals `skip` leaves out, which the sets answered for: below the nesting
// limit no literal meets a limit, whatever the reading.
template <class V>
[[gnu::noinline]] bool check_union_member_by_member(std::span<const SchemaNode> members, V value,
                                                    WalkContext& ctx, const LiteralSkip& skip) {
    RetryingCheck retrying(ctx.shared, members.size() > 1);
    for (MemberOrder order(members.size(), skip); !order.done(); order.next()) {
        const size_t i = *order;
        RetryScope retry(ctx.shared, i + 1 < members.size());
        if (check_node(members[i], value, ctx)) return true;
    }
    return false;
}

// The members `left` (a mask of the first 64) in order, each checked against the value.
template <class V>
[[gnu::always_inline]] inline bool check_admitting(std::span<const SchemaNode> members,
                                                   const UnionFacts& facts, uint64_t left, V value,
                                                   WalkContext& ctx) {
    // Only members that call user code or enter recursion can use what another remembered.
    const uint64_t sensitive = left & facts.sensitive_mask;
    RetryingCheck retrying(ctx.shared, (sensitive & (sensitive - 1)) != 0);
    while (left) {
        const auto i = static_cast<size_t>(std::countr_zero(left));
        left &= left - 1;
        RetryScope retry(ctx.shared, (sensitive >> i & 1) && (left & sensitive) != 0);
        if (check_node(members[i], value, ctx)) return true;
    }
    return false;
}

// What the literal members of a union answer for a value, from their sets, where the walk stands
// below the nesting limit: the members before them are scalars, which admit by their type tests
// alone and run nothing, and every literal either refuses the value by comparing it with nothing
// run or is one of the few the sets do not hold. Undecided: the members `skip` keeps decide.
template <class V>
[[gnu::always_inline]] inline Shortcut literal_members_answer(const LiteralSets& sets,
                                                              ShapeSet shape, V value,
                                                              WalkContext& ctx, LiteralSkip& skip) {
    as_if_checked_below(ctx.shared);
    if (sets.lead_shapes & shape) return Shortcut::Admitted;
    const Shortcut known = literal_run_answer(sets, value);
    if (known == Shortcut::Admitted) return known;
    skip = LiteralSkip::after(sets, known == Shortcut::Refused);
    return Shortcut::Undecided;
}

// A union with literal members in boolean mode: their sets first, then the other members as
// `check_union` takes them.
template <class V>
[[gnu::noinline]] bool check_union_with_literals(const SchemaNode& node, const UnionFacts& facts,
                                                 ShapeSet shape, V value, WalkContext& ctx) {
    std::span<const SchemaNode> members = node.member_nodes();
    LiteralSkip skip = LiteralSkip::none(members.size());
    if (literal_members_answer(*facts.literals, shape, value, ctx, skip) == Shortcut::Admitted)
        return true;
    if (!ctx.shared.tables->root_monotone &&
        !skips_clear_of_limits(facts, shape, value, ctx.shared)) [[unlikely]]
        return check_union_member_by_member(members, value, ctx, skip);
    if (facts.by_shape_known)
        return check_admitting(
            members, facts,
            facts.by_shape[static_cast<unsigned>(std::countr_zero(shape))] & ~skip.mask, value,
            ctx);
    RetryingCheck retrying(ctx.shared, members.size() > 1);
    for (MemberOrder order(members.size(), skip); !order.done(); order.next()) {
        const size_t i = *order;
        if (!(facts.shapes[i] & shape)) continue;
        RetryScope retry(ctx.shared, (facts.later[i] & shape) != 0);
        if (check_node(members[i], value, ctx)) return true;
    }
    return false;
}

// Whether a union has literal members; its members are sorted by kind. Out of line: asked
// only under a reading of the limits.
[[gnu::cold, gnu::noinline]] bool holds_literals(std::span<const SchemaNode> members) {
    const auto first =
        std::partition_point(members.begin(), members.end(),
                             [](const SchemaNode& m) { return m.kind < NodeKind::Literal; });
    return first != members.end() && first->kind == NodeKind::Literal;
}

// A union with literal members under a reading of the limits: member by member, but for the
// literals, whose sets answer there as anywhere below the nesting limit. One frame, as the walk
// member by member of a union without literals.
template <class V>
[[gnu::cold, gnu::noinline]] bool check_union_under_reading(const SchemaNode& node, V value,
                                                            WalkContext& ctx) {
    std::span<const SchemaNode> members = node.member_nodes();
    const UnionFacts* facts =
        ctx.shared.tables ? ctx.shared.tables->union_of(SchemaNode::ident(node.a)) : nullptr;
    LiteralSkip skip = LiteralSkip::none(members.size());
    if (facts && facts->literals &&
        literal_members_answer(*facts->literals, value.shape(), value, ctx, skip) ==
            Shortcut::Admitted)
        return true;
    RetryingCheck retrying(ctx.shared, members.size() > 1);
    for (MemberOrder order(members.size(), skip); !order.done(); order.next()) {
        const size_t i = *order;
        RetryScope retry(ctx.shared, i + 1 < members.size());
        if (check_node(members[i], value, ctx)) return true;
    }
    return false;
}

template <class V>
bool check_union(const SchemaNode& node, V value, WalkContext& ctx) {
    if (!ctx.boolean()) return check_union_collecting(node, value, ctx);
    std::span<const SchemaNode> members = node.member_nodes();
    if (ctx.shared.depth >= MAX_WALK_DEPTH) [[unlikely]]
        return check_union_member_by_member(members, value, ctx);
    // Literal members meet no limit below the nesting limit, whatever the reading.
    const Shortcut literal = literal_answer(node, value, ctx);
    if (literal != Shortcut::Undecided) {
        as_if_checked_below(ctx.shared);
        return literal == Shortcut::Admitted;
    }
    if (ctx.shared.reading != 0) [[unlikely]] {
        if (holds_literals(members)) return check_union_under_reading(node, value, ctx);
        return check_union_member_by_member(members, value, ctx);
    }
    if constexpr (V::is_python) {
        const Shortcut answer = tag_dispatch_answer(node, value.object(), ctx);
        if (answer != Shortcut::Undecided) {
            // The members skipped, and the fields they would have checked.
            as_if_checked_through(ctx.shared, 2);
            return answer == Shortcut::Admitted;
        }
    }
    const UnionFacts* facts =
        ctx.shared.tables ? ctx.shared.tables->union_of(SchemaNode::ident(node.a)) : nullptr;
    if (!facts) return check_union_member_by_member(members, value, ctx);
    if constexpr (!V::is_python) {
        // Asked only of a union the facts know to have a dispatch: a JSON union of other members
        // pays one test for it.
        if (facts->tagged) {
            const Shortcut answer = tag_dispatch_answer(node, value, ctx);
            if (answer != Shortcut::Undecided) {
                as_if_checked_through(ctx.shared, 2);
                return answer == Shortcut::Admitted;
            }
        }
    }
    // Members that cannot admit the value's shape refuse it by a type test: skip them. A member
    // with others left to try after it may see its values again.
    const ShapeSet shape = value.shape();
    // Scalar members, whose checks would go straight to their type tests: those tests at once.
    if (facts->scalar && in_fast_lane(ctx.shared)) return (facts->shapes_admitted & shape) != 0;
    // Literal members, where the value may have one's type; a union of at most 64 members leaves
    // them out by shape for any other value, a wider one by its run.
    if (facts->literal_route & shape)
        return check_union_with_literals(node, *facts, shape, value, ctx);
    if (!ctx.shared.tables->root_monotone &&
        !skips_clear_of_limits(*facts, shape, value, ctx.shared)) [[unlikely]]
        return check_union_member_by_member(members, value, ctx);
    if (facts->by_shape_known)
        // A value has one shape: the members that may admit it, straight from the tables.
        return check_admitting(members, *facts,
                               facts->by_shape[static_cast<unsigned>(std::countr_zero(shape))],
                               value, ctx);
    RetryingCheck retrying(ctx.shared, members.size() > 1);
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
    // Every member checks the same value: each may meet the values of the ones before it, which
    // matters where two of them call user code or enter recursion.
    const bool retries =
        members.size() > 1 &&
        (!ctx.shared.tables || ctx.shared.tables->intersection_retries_of(SchemaNode::ident(node.a)));
    RetryingCheck retrying(ctx.shared, retries);
    RetryScope retry(ctx.shared, retries);
    if (ctx.mode != CheckMode::Collect) {
        for (const SchemaNode& m : members)
            if (!check_node(m, value, ctx)) return false;
        return true;
    }
    bool all = true;
    size_t reporting = 0;
    for (const SchemaNode& m : members) {
        if (ctx.stopped()) return false;
        const size_t before = ctx.found.size();
        all = check_node(m, value, ctx) && all;
        if (ctx.found.size() > before && ++reporting > 1) ctx.shared.overlapping = true;
        if (!all &&
            summarized(std::span<const Report>(ctx.found).subspan(before), ctx.shared).shallow)
            return false;
    }
    return all;
}

// A complement's inner node stands one complement deeper: under a reading of the limits (walk.h)
// the parity of the complements counted from the inner node of the complement being reported
// flips.
template <class V>
bool inner_admits(const SchemaNode& inner, V value, WalkContext& ctx) {
    WalkShared& shared = ctx.shared;
    const uint8_t outer = shared.reading;
    if (outer) shared.reading = outer ^ Reading::ODD;
    const bool admitted = check_node(inner, value, ctx);
    shared.reading = outer;
    return admitted;
}

// Whether the inner node refuses the value when the refusals by the limits `turned` below an odd
// number of complements inside it read as admissions.
template <class V>
[[gnu::cold, gnu::noinline]] bool refused_under(const SchemaNode& inner, V value, WalkContext& ctx,
                                                uint8_t turned) {
    BooleanProbe probe(ctx);
    ctx.shared.reading = turned;
    const bool admitted = check_node(inner, value, probe.ctx);
    ctx.shared.reading = 0;
    return !admitted && !ctx.stopped();
}

template <class V>
bool check_complement(const SchemaNode& node, V value, WalkContext& ctx) {
    const SchemaNode& inner = node.inner();
    if (ctx.boolean()) return !inner_admits(inner, value, ctx) && !ctx.stopped();
    WalkShared& shared = ctx.shared;
    const uint32_t depth_hits = shared.depth_hits;
    const uint32_t level_hits = shared.level_hits;
    // Where the inner check may meet a limit, the report may check it again under a reading of
    // the limits (`refused_under`): a retry, which must not call the user's code again. A limit
    // is in reach of a check that enters recursion, or of any check near the nesting limit (a
    // check without back edges nests no deeper than the schema).
    const bool may_retry = [&] {
        const uint8_t facts = shared.tables
                                  ? shared.tables->complement_inner(SchemaNode::ident(node.a))
                                  : Precompute::CALLS_USER_CODE | Precompute::RECURSIVE;
        return (facts & Precompute::CALLS_USER_CODE) &&
               ((facts & Precompute::RECURSIVE) ||
                shared.depth + ir::MAX_SCHEMA_DEPTH >= MAX_WALK_DEPTH);
    }();
    ReportRetry retrying(shared, may_retry);
    RetryScope retry(shared, may_retry);
    BooleanProbe probe(ctx);
    const bool admitted = check_node(inner, value, probe.ctx);
    if (ctx.stopped()) return false;
    if (!admitted) return true;
    // An inner check that met no limit read the same whatever the limits' refusals read as.
    if ((shared.depth_hits != depth_hits || shared.level_hits != level_hits) &&
        refused_under(inner, value, ctx, Reading::NESTING | Reading::RECURSION)) {
        // The inner node admitted the value only because a limit refused something inside it:
        // the limit is what refuses the value, not a match. It is the nesting limit when turning
        // that one alone already makes the inner node refuse.
        if (refused_under(inner, value, ctx, Reading::NESTING))
            push_violation(ctx, ViolationCode::RecursionLimit,
                           "at most " + std::to_string(MAX_WALK_DEPTH) + " levels of nesting",
                           value);
        else
            push_violation(
                ctx, ViolationCode::RecursionLimit,
                "at most " + std::to_string(MAX_RECURSION_DEPTH) + " levels of recursion", value);
        return false;
    }
    if (ctx.stopped()) return false;
    push_violation(ctx, ViolationCode::UnexpectedMatch,
                   std::string("not ") + kind_display_name(inner), value);
    return false;
}

KESTRUNE_INSTANTIATE_CHECK(check_union)
KESTRUNE_INSTANTIATE_CHECK(check_intersection)
KESTRUNE_INSTANTIATE_CHECK(check_complement)

}  // namespace kestrune
