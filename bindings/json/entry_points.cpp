// JSON entry points: validate_json, load and is_valid_json.
//
// Each entry point answers membership first, in boolean mode, and collects violations only for
// a document found outside, by a second walk in a collecting mode; a member costs the first walk
// alone, whatever the schema calls.
// - `is_valid_json` and `validate_json` parse into the native tree and walk it in place, so on a
//   member `validate_json` costs what `is_valid_json` costs, in time and in memory. For a
//   document outside, `validate_json` walks Python objects of the document: where the schema runs
//   no user code, the document parsed again (the walk knows the root is outside); where it may,
//   the objects made of the tree (below).
// - Where the schema reads arrays or objects as Python objects (an instance test, an attribute
//   read, a predicate or bound on a container: NodeFacts::converts), user code handed one may
//   change it in place, which a walk of the tree would not see. There the tree is walked first
//   by a walk that declines every conversion a check asks for (conversions.h): a document
//   answered, or reported, before any check needs an object costs what it costs the schema
//   without those checks. At the first such check the walk stops, having run no user code, the
//   tree's memory is given back, and the document's Python objects, made by one parse, are
//   walked instead; a member so costs about what `load` costs. Where the document is an array
//   whose items the schema checks at one place, in the mode at hand (ItemPlace), the same holds
//   item by item (`check_items`): only an item whose walk stopped is walked as Python objects,
//   its own, and the walk goes on to the next item on the tree, so a member costs the tree's walk
//   and those items' objects, and the tree need not be given back.
// - `load` parses into Python objects, which it returns, and walks those. When the schema checks
//   every array against one item schema (a list of it, or a recursive union whose only member
//   for arrays is that list) and runs no user code, and the document is an array, each element
//   is checked (in boolean mode) as soon as it is built, while its objects are still in the
//   processor's caches; walking the finished document again would fetch them all from memory
//   once more. Only when an element is refused is the whole document walked again to collect
//   the violations.
//
// What user code sees. A check that calls Python about a value of the tree (a predicate, an
// instance test, an attribute read, a comparison, a literal) converts its node through the
// call's conversions (bindings/json/conversions.h): within one call each node becomes a Python
// object at most once, the same object is handed over wherever the node is asked for again, and
// a container's object holds the very objects handed over before for its children. User code so
// sees what walking the objects `load` would return shows it, except that these objects are not
// returned, and each is kept only while a check may ask for it again; `load` hands over the
// objects it returns. Within one call each call into user code is made at most once per pair of
// arguments (bindings/check/calls.h), a value being named by its node on the tree and by its
// object elsewhere: the second walk of a document outside takes every answer the first walk got
// about a node or object as its answer about the same value (`validate_json` walks objects made
// of the tree, among them every object handed over before that is still kept; `load` walks its
// objects again), so it calls user code only about what the first walk did not ask. A predicate
// may so be called fewer times than by a walk that asked afresh, and for one document a
// different number of times by different entry points: two equal keys of different objects are
// two nodes of the tree, and may be one key object in parsed objects. It should be free of side
// effects.
//
// What holds of the answer and the report. They are those of walking the parsed Python objects of
// the document in a collecting mode (the road `validate` takes), provided user code gives the
// same answer for the same arguments and changes nothing it is handed. A change is not seen as it
// would be there: the tree walk reads the tree, not the objects it handed over (only user code
// handed the same object again sees it), and a second walk starts from the answers of the first.
// Only where user code may be handed a container, which it could change, do the walks that call
// it walk Python objects themselves (the document's, or one item's), so that the later checks see
// the change.
//
// Integers. `is_valid_json` answers False for input that is not a str or bytes, cannot be encoded
// or does not parse, and must answer exactly as `validate_json` would. The one place where the
// tree and the Python objects could disagree is an integer with more digits than the interpreter
// converts (`sys.set_int_max_str_digits`): the Python parse reports it as "number out of range",
// so the tree is not walked when the document holds such an integer, whatever the schema reads,
// also when a later value of a repeated key replaced it (`is_valid_json` answers False,
// `validate_json` reports from the Python parse). The tree parse remembers its longest integer,
// so only that one is measured, and only when it has more than 640 digits (the interpreter's
// lowest settable limit).
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bindings/check/membership.h"
#include "bindings/errors/validation_error.h"
#include "bindings/json/conversions.h"
#include "bindings/json/input.h"
#include "bindings/json/python_builder.h"
#include "bindings/json/walk_value.h"
#include "bindings/py/args.h"
#include "bindings/py/interrupt.h"
#include "core/json/tree.h"

namespace kestrune {

namespace {

// The document and the fail_fast mode of validate_json and load.
CheckMode json_arguments(const char* fname, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames, PyObject*& data) {
    PyObject* argv[2];
    py::parse_args(
        fname,
        {{"data", py::Param::PositionalOnly, true}, {"fail_fast", py::Param::KeywordOnly, false}},
        args, nargsf, kwnames, argv);
    data = argv[0];
    return collecting_mode(fname, argv[1]);
}

// Whether the Python builder could make an int of this big integer's digits.
bool big_int_convertible(std::string_view digits) {
    size_t n = digits.size() - (digits.front() == '-' ? 1 : 0);
    if (n <= INT_DIGITS_ALWAYS_CONVERTED) return true;
    const long limit = int_digit_limit();
    if (limit >= 0) return limit == 0 || n <= static_cast<size_t>(limit);
    // The limit could not be read: ask the conversion itself.
    std::string text(digits);
    PyObject* value = PyLong_FromString(text.c_str(), nullptr, 10);
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::ErrorAlreadySet{};
    PyErr_Clear();
    return false;
}

// A per-thread tree whose memory is kept between documents. A walk may run Python code that
// calls is_valid_json again on the same thread; that nested call gets a tree of its own.
struct DocumentLease {
    struct Cell {
        std::unique_ptr<json::Document> document;
        bool busy = false;
    };
    static thread_local Cell cell;

    json::Document* document;
    std::unique_ptr<json::Document> own;
    bool give_back = false;

    DocumentLease() {
        if (!cell.busy) {
            cell.busy = true;
            if (!cell.document) cell.document = std::make_unique<json::Document>();
            document = cell.document.get();
        } else {
            own = std::make_unique<json::Document>();
            document = own.get();
        }
    }
    ~DocumentLease() {
        if (own) return;
        if (give_back) cell.document.reset();
        cell.busy = false;
    }
    // The caller turns to the document's Python objects: the tree of a large document gives its
    // memory back with the lease rather than stand beside them. A small one keeps it for the
    // next document, as usual.
    void give_back_memory(std::string_view input) {
        give_back = input.size() >= GIVE_BACK_FROM;
    }
    static constexpr size_t GIVE_BACK_FROM = 64 * 1024;
    DocumentLease(const DocumentLease&) = delete;
    DocumentLease& operator=(const DocumentLease&) = delete;
};

thread_local DocumentLease::Cell DocumentLease::cell;

// Whether every integer of a parsed document converts to a Python int: the longest one decides,
// including one a later repeated key hid from the tree.
bool integers_convertible(const json::Document& document) {
    const std::string_view longest = document.longest_big_int();
    return longest.empty() || big_int_convertible(longest);
}

// Where the validator's walk of an array checks the array's items in `mode`: the chain of nodes
// it goes through from the root to the list node whose tail checks them, when that chain is fixed
// for every array (back edges, and unions that check one member of an array: none of them runs
// user code on an array, nor checks it more than once). Which members of a union see an array
// depends on the mode, and the place is taken only where every other member would be put aside
// by its facts alone, as the union's own check puts it aside:
// - a boolean check skips the members whose shapes exclude lists (unless the skip would hide a
//   limit's refusal that a complement reads), so only one member may admit lists;
// - a collecting check collects every member that looks below the value before it refuses it,
//   and sets aside only those refused outright, at the array itself: an intersection that looks
//   at the items first is collected though its last member refuses every list, and may be the
//   report. So only one member may be other than refused outright, in a union of no more members
//   than are collected. That member is collected whole, in collect mode whatever the walk's
//   (unions.cpp), so the items below it are too (`collects_all`).
struct ItemPlace {
    const ir::SchemaNode* item = nullptr;  // the tail: the items' schema
    uint64_t depth = 0;                    // the list node's walk level
    std::vector<uint64_t> definitions;     // the back edges unfolded on the way, in order
    bool collects_all = false;             // a collecting union stands on the way

    ItemPlace(const ValidatorObject* v, const Precompute* tables, CheckMode mode) {
        if (!tables) return;
        const ir::SchemaNode* node = &v->payload.root;
        for (uint64_t level = 1; level < MAX_WALK_DEPTH; ++level) {
            switch (node->kind) {
                case ir::NodeKind::BackEdge:
                    if (node->word >= v->payload.definitions.size()) return;
                    definitions.push_back(node->word);
                    node = &v->payload.definitions[node->word];
                    break;
                case ir::NodeKind::Union: {
                    const UnionFacts* facts = tables->union_of(ir::SchemaNode::ident(node->a));
                    if (!facts) return;
                    node = the_member_of_lists(*facts, node->member_nodes(), level, mode,
                                               tables->root_monotone);
                    if (!node) return;
                    collects_all = collects_all || mode != CheckMode::Boolean;
                    break;
                }
                case ir::NodeKind::Sequence:
                    if (node->flag == ir::FLAG_TUPLE || !node->prefix().empty() || !node->tail())
                        return;
                    item = node->tail();
                    depth = level;
                    return;
                default:
                    return;
            }
        }
    }

private:
    // The one member of a union checked at walk level `level` that sees an array in `mode`, or
    // null when others may too (see above).
    static const ir::SchemaNode* the_member_of_lists(const UnionFacts& facts,
                                                     std::span<const ir::SchemaNode> members,
                                                     uint64_t level, CheckMode mode,
                                                     bool monotone) {
        const bool boolean = mode == CheckMode::Boolean;
        if (!boolean && members.size() > MAX_COLLECTING_BRANCHES) return nullptr;
        // Where a skipped member would meet the nesting limit on its way to its type test, the
        // boolean check tries every member.
        constexpr unsigned LIST_BIT = std::countr_zero(static_cast<unsigned>(shape::LIST));
        if (boolean && !monotone && level + facts.skipped_levels[LIST_BIT] > MAX_WALK_DEPTH)
            return nullptr;
        const int32_t only = boolean ? facts.lists_seen_by : facts.lists_not_outright;
        return only >= 0 ? &members[static_cast<size_t>(only)] : nullptr;
    }
};

// A walk standing where the validator's walk of an array checks its items (ItemPlace): at the
// same level, with the same back edges open (at the array, which the pairs stand for: no item
// is the array, so no pair can meet an item's), checking them in the mode they are checked in
// there (`items`) for a report of the walk's mode (`mode`): a fail-fast report of items a union
// collects whole keeps what follows its first violation as ghosts, as there.
struct ItemsWalk {
    WalkShared shared;
    WalkContext ctx;

    ItemsWalk(ValidatorObject* v, const Precompute* tables, const ItemPlace& place, Findings& found,
              CheckMode mode, CheckMode items, bool has_real = false)
        : shared(v->payload.pool, v->payload.definitions, tables, tables->lookups),
          ctx{found, shared, items} {
        shared.depth = place.depth;
        for (uint64_t d : place.definitions)
            shared.guard.push(0, d, shared.guard.pairs.empty(), false);
        shared.ghosting = mode == CheckMode::FailFast;
        shared.has_real = has_real;
    }
    ItemsWalk(const ItemsWalk&) = delete;
    ItemsWalk& operator=(const ItemsWalk&) = delete;

    // After the walk: the texts of its violations are written, and a fatal exception it met is
    // raised (py::ErrorAlreadySet).
    void finish(bool& overlapping) {
        if (ctx.collecting()) write_pending_texts(shared);
        if (shared.pending.holds()) {
            shared.pending.restore();
            throw py::ErrorAlreadySet{};
        }
        overlapping = overlapping || shared.overlapping;
    }
};

// The boolean check of the elements of the document's top-level array, element by element as
// the parse builds them, standing where the validator's walk of the array would check them.
class ElementCheck final : public BuildListener {
public:
    ElementCheck(ValidatorObject* v, const Precompute* tables, const ItemPlace& place)
        : walk_(v, tables, place, none_, CheckMode::Boolean, CheckMode::Boolean),
          item_(*place.item) {
        keys = tables->lookups->field_names;
        wants_elements = true;
    }

    bool element(PyObject* item) override {
        if (admitted_) admitted_ = check_node(item_, PyValue{item}, walk_.ctx);
        if (!walk_.shared.pending.holds()) return true;
        walk_.shared.pending.restore();  // a signal handler's exception: the parse stops with it
        return false;
    }

    // Every element of a top-level array was heard of and admitted.
    bool member() const { return heard_all && admitted_; }
    bool outside() const { return heard_all && !admitted_; }

private:
    Findings none_;
    ItemsWalk walk_;
    const ir::SchemaNode& item_;
    bool admitted_ = true;
};

// Only the validator's field names, for the keys of its documents (none without tables).
class FieldNames final : public BuildListener {
public:
    explicit FieldNames(const Precompute* tables) {
        if (tables) keys = tables->lookups->field_names;
    }
};

// The items of a document's top-level array, checked where the validator's walk of the array
// checks them (`place`), for a schema that may hand user code a container (see the file's head):
// each item's tree is walked by a walk that declines every conversion a check asks for, and an
// item whose walk declined one is walked as its own Python objects, made of its tree, instead.
// No check but an item's reaches the item, and nothing outside an item is handed to user code,
// so what that code does to the objects of an item is seen by the walk of those objects, and the
// tree stands for every other item. Answers membership, with the findings of a non-member in
// `found` (collecting modes, each item's under its position as the array's check puts them);
// raises a fatal exception. The items are checked in the mode the array's check is in there: a
// fail-fast or boolean walk ends at the first item refused, as that check does, unless a
// collecting union on the way collects the array whole (`ItemPlace::collects_all`), which asks
// every item's code, for a fail-fast report that shows the first violation alone.
bool check_items(ValidatorObject* self, const Precompute* tables, const ItemPlace& place,
                 const json::Value& array, CheckMode mode, Findings& found, bool& overlapping) {
    const std::span<const json::Value> items = array.items();
    const ir::SchemaNode* item = place.item;
    const CheckMode items_mode = place.collects_all ? CheckMode::Collect : mode;
    const bool stops_at_refusal = items_mode != CheckMode::Collect;
    // Whether the report holds a real violation: past it, a fail-fast report keeps ghosts.
    bool has_real = false;
    bool all = true;
    size_t i = 0;
    while (i < items.size()) {
        {
            // The trees of the items from `i` on, until one asks for a conversion.
            JsonConversions conversions;
            conversions.decline_for_checks();
            ItemsWalk walk(self, tables, place, found, mode, items_mode, has_real);
            conversions.attach(&walk.shared);
            walk.shared.conversions = &conversions;
            for (; i < items.size(); ++i) {
                const size_t mark = found.size();
                const bool real_at_mark = walk.shared.has_real;
                const bool ok = check_item<JsonValue>({}, item, i,
                                                      JsonValue{&items[i], &conversions}, walk.ctx);
                if (conversions.declined()) {
                    found.erase(found.begin() + static_cast<std::ptrdiff_t>(mark), found.end());
                    walk.shared.has_real = real_at_mark;
                    break;
                }
                if (walk.ctx.stopped()) break;
                if (ok) continue;
                all = false;
                if (stops_at_refusal) break;
                // Written now: once a later item declines a conversion, this walk writes no text.
                write_pending_texts(walk.shared);
            }
            conversions.attach(nullptr);
            walk.finish(overlapping);
            has_real = walk.shared.has_real;
            if (!all && stops_at_refusal) return false;
        }
        if (i == items.size()) break;
        // The item's own objects.
        ItemsWalk walk(self, tables, place, found, mode, items_mode, has_real);
        walk.shared.judges_sharing = !self->payload.definitions.empty() &&
                                     (mode != CheckMode::Boolean || tables->boolean_retries);
        FieldNames names(tables);
        py::Ref objects = py::Ref::steal(tree_to_python(items[i], names));
        if (!objects) throw py::ErrorAlreadySet{};
        const bool ok = check_item<PyValue>({}, item, i, PyValue{objects.get()}, walk.ctx);
        walk.finish(overlapping);
        has_real = walk.shared.has_real;
        ++i;
        if (ok) continue;
        all = false;
        if (stops_at_refusal) return false;
    }
    return all;
}

// Whether checking a document may need Python objects of its arrays and objects
// (NodeFacts::converts), which user code may change: the tree then answers only as far as a walk
// that declines every conversion goes (conversions.h), and where it stops, the document's Python
// objects, made by one parse, are walked (an item's, by `check_items`). The tables are built
// first when needed.
bool converts_containers(ValidatorObject* self) {
    std::shared_ptr<const Precompute> held;
    const Precompute* tables = call_tables(self, held);
    return tables && tables->root_converts;
}

// Where a schema that may hand user code a container (`declining`) checks the items of the
// document's top-level array at one place: `check_items`' answer. None elsewhere.
std::optional<bool> check_items_of(ValidatorObject* self, const json::Document& document,
                                   bool declining, CheckMode mode, Findings& found,
                                   bool& overlapping) {
    if (!declining || document.root().kind() != json::Kind::array) return std::nullopt;
    std::shared_ptr<const Precompute> held;
    const Precompute* tables = call_tables(self, held);
    const ItemPlace place(self, tables, mode);
    if (!place.item) return std::nullopt;
    return check_items(self, tables, place, document.root(), mode, found, overlapping);
}

// The collecting walk of a document's tree: returns for a member, raises the walk's fatal
// exception or the ValidationError of its violations. False: the tree cannot stand for the
// document's Python objects (it did not parse, holds an integer the interpreter would not
// convert, or the walk declined a conversion where `declining`), and the caller walks those.
bool check_tree_and_raise(ValidatorObject* self, std::string_view bytes, json::Document& document,
                          CheckMode mode, bool declining) {
    if (!document.parse(bytes).ok()) {
        py::raise_if_interrupted();
        return false;
    }
    if (!integers_convertible(document)) return false;
    const Precompute* tables = ensure_precompute(self);
    if (!tables) return false;
    // Declared before the findings and the conversions, which must all be dropped while it lives.
    ReportArena arena;
    JsonConversions conversions;
    Findings found;
    bool overlapping = false;
    std::optional<bool> member =
        check_items_of(self, document, declining, mode, found, overlapping);
    if (!member) {
        if (declining) conversions.decline_for_checks();
        member = run_walk(self, JsonValue{&document.root(), &conversions}, mode, found, false,
                          &overlapping);
        if (conversions.declined()) return false;
    }
    if (*member) return true;
    raise_validation_error(found, mode == CheckMode::FailFast, overlapping);
}

}  // namespace

namespace methods {

PyObject* validate_json(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    PyObject* data;
    CheckMode mode = json_arguments("validate_json", args, nargsf, kwnames, data);
    JsonInput input = json_input_bytes(data);
    if (input.kind == JsonInput::Kind::Bytes) {
        const bool declining = converts_containers(self);
        DocumentLease lease;
        if (check_tree_and_raise(self, input.bytes, *lease.document, mode, declining))
            Py_RETURN_NONE;
        if (declining) lease.give_back_memory(input.bytes);
    }
    // A document the tree could not stand for: its Python objects, walked in a collecting mode
    // (which also reports a document that does not parse).
    FieldNames names(built_tables(self));
    py::Ref parsed = parse_json_input(input, &names);
    check_and_raise(self, parsed.get(), mode);
    Py_RETURN_NONE;
}

PyObject* load(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* data;
    CheckMode mode = json_arguments("load", args, nargsf, kwnames, data);
    // The tables are built after the first parse, as for any document; later calls check the
    // elements of a top-level array as they are built.
    std::shared_ptr<const Precompute> held;
    const Precompute* tables = call_tables(self, held, false);
    if (tables && tables->root_admits_json) {
        // Every document admits: unless one is nested so deep that a limit could refuse it,
        // there is nothing to walk.
        FieldNames names(tables);
        py::Ref parsed = parse_json_input(data, &names);
        const uint64_t values = names.nesting + 1;
        if (values <= MAX_RECURSION_DEPTH && values * tables->value_levels + 1 < MAX_WALK_DEPTH)
            return parsed.release();
        check_and_raise(self, parsed.get(), mode);
        return parsed.release();
    }
    const ItemPlace place(self, tables && tables->root_quiet ? tables : nullptr,
                          CheckMode::Boolean);
    if (place.item) {
        ElementCheck elements(self, tables, place);
        py::Ref parsed = parse_json_input(data, &elements);
        if (elements.member()) return parsed.release();
        check_and_raise(self, parsed.get(), mode, elements.outside());
        return parsed.release();
    }
    FieldNames names(tables);
    py::Ref parsed = parse_json_input(data, &names);
    check_and_raise(self, parsed.get(), mode);
    return parsed.release();
}

PyObject* is_valid_json(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    PyObject* argv[1];
    py::parse_args("is_valid_json", {{"data", py::Param::PositionalOnly, true}}, args, nargsf,
                   kwnames, argv);
    JsonInput input = json_input_bytes(argv[0]);
    if (input.kind != JsonInput::Kind::Bytes) Py_RETURN_FALSE;
    const bool declining = converts_containers(self);
    {
        DocumentLease lease;
        json::Document& document = *lease.document;
        if (!document.parse(input.bytes).ok()) {
            py::raise_if_interrupted();  // a signal handler raised while a long document was parsed
            Py_RETURN_FALSE;
        }
        if (!integers_convertible(document)) Py_RETURN_FALSE;
        Findings none;
        bool overlapping = false;
        if (const std::optional<bool> member =
                check_items_of(self, document, declining, CheckMode::Boolean, none, overlapping))
            return PyBool_FromLong(*member);
        JsonConversions conversions;
        if (declining) conversions.decline_for_checks();
        const bool member = is_member(self, JsonValue{&document.root(), &conversions});
        if (!conversions.declined()) return PyBool_FromLong(member);
        lease.give_back_memory(input.bytes);
    }
    // The schema reads the document's containers as Python objects, and the tree did not answer
    // before a check asked for one: they are made once, by one parse, rather than node by node.
    FieldNames names(built_tables(self));
    json::ParseResult result;
    py::Ref parsed = py::Ref::steal(build_python(input.bytes, result, &names));
    if (!parsed) {
        if (PyErr_Occurred()) throw py::ErrorAlreadySet{};
        py::raise_if_interrupted();
        Py_RETURN_FALSE;
    }
    return PyBool_FromLong(is_member(self, PyValue{parsed.get()}));
}

}  // namespace methods
}  // namespace kestrune
