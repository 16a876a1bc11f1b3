// List and dict literals as schemas, and validators embedded in a spec.
//
// A literal is read while the specs inside it compile, and compiling runs arbitrary Python code
// (a class's `__eq__`, a metaclass's `__getattr__`), which may change the literal under the
// reader. So every key and value read is held by a strong reference for as long as it is used,
// a list is read from a snapshot taken up front, and a dict is checked for a change of size
// after each pair, stopping with the interpreter's own RuntimeError as its iteration would.
//
// An embedded validator brings a finished schema over another pool: its constants are interned
// again into the build's pool and its definitions are appended behind the build's, with every
// index renumbered by a copy-on-write rewrite. Definitions equal to a run already present (the
// same validator embedded twice) are shared instead of appended.
#include <algorithm>

#include "bindings/compile/spec.h"
#include "bindings/render/quote.h"
#include "core/ir/normal_form.h"
#include "core/ir/remap.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

namespace compile {

namespace {

[[noreturn]] void refuse_misplaced_ellipsis() {
    not_implemented("`...` may appear only as the last element of a list schema");
}

SchemaNode compile_list_item(BuildState& state, PyObject* item) {
    if (is_ellipsis(item)) refuse_misplaced_ellipsis();
    return compile_spec(state, item);
}

// The first field, in field order, whose key an earlier field already has; null when none.
const ir::RecordField* first_repeated_key(const std::vector<ir::RecordField>& fields) {
    std::vector<uint32_t> order(fields.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        return ir::cmp_key_text(fields[x].key_view(), fields[y].key_view()) < 0;
    });
    // Within a run of equal keys the second index (in field order) repeats the first.
    uint32_t best = UINT32_MAX;
    for (size_t i = 1; i < order.size(); ++i) {
        bool same = fields[order[i]].key_view() == fields[order[i - 1]].key_view();
        bool run_start =
            i < 2 || fields[order[i - 1]].key_view() != fields[order[i - 2]].key_view();
        if (same && run_start) best = std::min(best, order[i]);
    }
    return best == UINT32_MAX ? nullptr : &fields[best];
}

}  // namespace

SchemaNode compile_list_literal(BuildState& state, PyObject* list) {
    std::vector<py::Ref> items;
    Py_ssize_t n = PyList_GET_SIZE(list);
    items.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(py::Ref::borrow(PyList_GET_ITEM(list, i)));

    if (items.empty()) return ir::make_sequence(0, ir::sequence_parts({}));
    if (items.size() == 1)
        return ir::make_sequence(0, ir::list_of(compile_list_item(state, items[0].get())));
    bool repeating = is_ellipsis(items.back().get());
    size_t compiled_count = repeating ? items.size() - 1 : items.size();
    std::vector<SchemaNode> nodes;
    nodes.reserve(compiled_count);
    for (size_t i = 0; i < compiled_count; ++i)
        nodes.push_back(compile_list_item(state, items[i].get()));
    if (!repeating) return ir::make_sequence(0, ir::sequence_parts(std::move(nodes)));
    SchemaNode tail = std::move(nodes.back());
    nodes.pop_back();
    if (nodes.empty()) return ir::make_sequence(0, ir::list_of(std::move(tail)));
    return ir::make_sequence(0, ir::sequence_parts_with_tail(std::move(nodes), std::move(tail)));
}

SchemaNode compile_dict_literal(BuildState& state, PyObject* dict) {
    std::vector<ir::RecordField> fields;
    std::vector<ir::RecordClause> clauses;
    bool any_optional = false;
    const Py_ssize_t start_size = PyDict_GET_SIZE(dict);
    fields.reserve(static_cast<size_t>(start_size));
    Py_ssize_t pos = 0;
    PyObject* borrowed_key;
    PyObject* borrowed_value;
    while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
        py::Ref key = py::Ref::borrow(borrowed_key);
        py::Ref value = py::Ref::borrow(borrowed_value);
        if (PyUnicode_Check(key.get())) {
            std::string_view text = record_key_text(key.get());
            uint8_t required = 1;
            if (!text.empty() && text.back() == '?') {
                text.remove_suffix(1);
                required = 0;
                any_optional = true;
            }
            ir::KeyText key_text = key_text_of(text);
            SchemaNode node = compile_spec(state, value.get());
            fields.push_back(ir::RecordField{std::move(node), std::move(key_text), required});
        } else {
            SchemaNode key_node = compile_spec(state, key.get());
            check_map_key_schema(key_node, key.get());
            SchemaNode value_node = compile_spec(state, value.get());
            clauses.push_back(ir::RecordClause{std::move(key_node), std::move(value_node)});
        }
        if (PyDict_GET_SIZE(dict) != start_size)
            raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    if (any_optional) {
        if (const ir::RecordField* repeated = first_repeated_key(fields))
            raise(PyExc_ValueError,
                  "the key " + quoted_text(repeated->key_view()) +
                      " is declared twice in this record: a name and the same name with a "
                      "trailing `?` are one field, so write it once with the type and the "
                      "optionality it has");
    }
    return ir::make_record(std::move(fields), std::move(clauses));
}

namespace {

std::vector<SchemaNode> rebase_definitions(std::span<const SchemaNode> definitions,
                                           const ir::PoolRemap& remap) {
    std::vector<SchemaNode> out;
    out.reserve(definitions.size());
    for (const SchemaNode& d : definitions) out.push_back(ir::remap_or_copy(d, remap));
    return out;
}

}  // namespace

SchemaNode embed_validator(BuildState& state, const ValidatorObject* v) {
    const ValidatorPayload& payload = v->payload;
    ir::PoolRemap remap;
    remap.table.emplace();
    remap.table->reserve(payload.pool.size());
    for (size_t i = 0; i < payload.pool.size(); ++i)
        remap.table->push_back(intern_constant(state.context, payload.pool[i]));

    const size_t n = payload.definitions.size();
    if (n > 0) {
        const size_t m = state.definitions.size();
        bool shared = false;
        for (size_t o = 0; o + n <= m && !shared; ++o) {
            remap.definition_offset = o;
            std::vector<SchemaNode> rebased = rebase_definitions(payload.definitions, remap);
            shared = true;
            for (size_t k = 0; k < n && shared; ++k)
                shared = ir::nodes_equal(rebased[k], state.definitions[o + k]);
        }
        if (!shared) {
            remap.definition_offset = m;
            for (SchemaNode& d : rebase_definitions(payload.definitions, remap))
                state.definitions.push_back(std::move(d));
        }
    }
    return ir::remap_or_copy(payload.root, remap);
}

}  // namespace compile

}  // namespace kestrune
