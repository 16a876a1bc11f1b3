// Classes as schemas: builtin kinds, `object`, TypedDict records, dataclasses and named tuples
// (an instance test met with their fields), enums, runtime-checkable protocols and plain classes.
//
// Exact builtin classes are tested by pointer before anything touches Python, so `int` or
// `list` costs no call at all. The other tests run in a fixed order, since a class may answer
// several (a NamedTuple is a tuple subclass, a dataclass may be an enum); the first decides.
// The annotations of dataclasses, named tuples and TypedDicts are read once per compile by
// `class_annotations`, and every annotation compiles through the dispatcher like any spec.
#include "bindings/compile/spec.h"
#include "bindings/render/value_text.h"
#include "core/ir/interner.h"
#include "core/ir/normal_form.h"
#include "core/relate/classify.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

namespace compile {

namespace {

SchemaNode instance_of(BuildState& state, PyObject* cls) {
    return SchemaNode::instance(intern_constant(state.context, cls));
}

py::Ref annotations_dict(PyObject* cls) {
    py::Ref annotations = class_annotations(cls);
    if (!PyDict_Check(annotations.get())) {
        PyErr_Format(PyExc_TypeError, "the annotations of a class must be a dict, not %.200s",
                     Py_TYPE(annotations.get())->tp_name);
        throw py::ErrorAlreadySet{};
    }
    return annotations;
}

// The field names of a dataclass (`dataclasses.fields`) or a named tuple (`_fields`).
std::vector<py::Ref> class_field_names(PyObject* cls, bool dataclass) {
    const SpecNames& sn = spec_names();
    py::Ref source = dataclass ? py::Ref::check(PyObject_CallOneArg(dataclass_fields(), cls))
                               : py::Ref::check(PyObject_GetAttr(cls, sn.fields.get()));
    py::Ref iterator = py::Ref::check(PyObject_GetIter(source.get()));
    std::vector<py::Ref> names;
    for (;;) {
        py::Ref item = py::Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) throw py::ErrorAlreadySet{};
            return names;
        }
        names.push_back(dataclass ? py::Ref::check(PyObject_GetAttr(item.get(), sn.name.get()))
                                  : std::move(item));
    }
}

// The annotation of `name`, borrowed from `annotations`, or null when it has none.
PyObject* annotation_of(PyObject* annotations, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(annotations, name);
    if (!found && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    return found;
}

// `str(name)` as the text of an attribute or key.
ir::KeyText field_name_text(PyObject* name) {
    py::Ref text = py::Ref::check(PyObject_Str(name));
    return key_text_of(record_key_text(text.get()));
}

SchemaNode compile_fields(BuildState& state, PyObject* cls, bool dataclass) {
    py::Ref annotations = annotations_dict(cls);
    SchemaNode instance = instance_of(state, cls);
    std::vector<py::Ref> names = class_field_names(cls, dataclass);
    bool named_tuple = is_subclass(cls, reinterpret_cast<PyObject*>(&PyTuple_Type)) &&
                       has_attribute(cls, spec_names().fields.get());
    if (named_tuple) {
        // A named tuple is its items, in order; an item without annotation admits anything.
        std::vector<SchemaNode> items;
        items.reserve(names.size());
        for (const py::Ref& name : names) {
            py::Ref annotation = py::Ref::borrow(annotation_of(annotations.get(), name.get()));
            items.push_back(annotation ? compile_spec(state, annotation.get())
                                       : SchemaNode::anything());
        }
        SchemaNode tuple = ir::make_sequence(ir::FLAG_TUPLE, ir::sequence_parts(std::move(items)));
        return ir::meet_pair(std::move(instance), std::move(tuple), state.definitions);
    }
    std::vector<ir::RecordField> fields;
    fields.reserve(names.size());
    for (const py::Ref& name : names) {
        py::Ref annotation = py::Ref::borrow(annotation_of(annotations.get(), name.get()));
        if (!annotation) continue;
        ir::KeyText key = field_name_text(name.get());
        SchemaNode value = compile_spec(state, annotation.get());
        fields.push_back(ir::RecordField{std::move(value), std::move(key), 1});
    }
    if (fields.empty()) return instance;
    ir::stable_sort_small(fields, [](const ir::RecordField& x, const ir::RecordField& y) {
        return ir::cmp_key_text(x.key_view(), y.key_view()) < 0;
    });
    SchemaNode object = SchemaNode::object(ir::intern_fields(fields));
    return ir::meet_pair(std::move(instance), std::move(object), state.definitions);
}

enum class Requiredness { Required, Optional, Undecided };

// Reads Required/NotRequired through at most 129 layers of ReadOnly.
Requiredness qualifier_requiredness(PyObject* annotation) {
    const SpecNames& sn = spec_names();
    py::Ref t = py::Ref::borrow(annotation);
    for (int layer = 0; layer < 129; ++layer) {
        py::Ref origin;
        if (!lookup_optional(t.get(), sn.origin.get(), origin)) return Requiredness::Undecided;
        if (is_typing_form(origin.get(), TypingForm::Required)) return Requiredness::Required;
        if (is_typing_form(origin.get(), TypingForm::NotRequired)) return Requiredness::Optional;
        if (!is_typing_form(origin.get(), TypingForm::ReadOnly)) return Requiredness::Undecided;
        py::Ref args;
        if (!lookup_optional(t.get(), sn.args.get(), args)) return Requiredness::Undecided;
        PyObject* first = PySequence_GetItem(args.get(), 0);
        if (!first) {
            PyErr_Clear();
            return Requiredness::Undecided;
        }
        t = py::Ref::steal(first);
    }
    return Requiredness::Undecided;
}

// The rule for keys the TypedDict does not declare: none when closed, else str keys with the
// declared extra-items type, or with any value.
void typed_dict_extra_clause(BuildState& state, PyObject* cls,
                             std::vector<ir::RecordClause>& clauses) {
    const SpecNames& sn = spec_names();
    py::Ref closed;
    if (lookup_optional(cls, sn.closed.get(), closed) &&
        py::check_status(PyObject_IsTrue(closed.get())))
        return;
    py::Ref extra;
    if (lookup_optional(cls, sn.extra_items.get(), extra) && extra.get() != Py_None &&
        !is_typing_form(extra.get(), TypingForm::NoExtraItems)) {
        SchemaNode value = compile_spec(state, extra.get());
        clauses.push_back(ir::RecordClause{SchemaNode::leaf(NodeKind::Str), std::move(value)});
        return;
    }
    clauses.push_back(ir::RecordClause{SchemaNode::leaf(NodeKind::Str), SchemaNode::anything()});
}

SchemaNode compile_typed_dict(BuildState& state, PyObject* cls) {
    py::Ref annotations = annotations_dict(cls);
    py::Ref required_keys = py::Ref::check(PyObject_GetAttr(cls, spec_names().required_keys.get()));
    std::vector<ir::RecordField> fields;
    const Py_ssize_t start_size = PyDict_GET_SIZE(annotations.get());
    fields.reserve(static_cast<size_t>(start_size));
    Py_ssize_t pos = 0;
    PyObject* borrowed_key;
    PyObject* borrowed_value;
    while (PyDict_Next(annotations.get(), &pos, &borrowed_key, &borrowed_value)) {
        py::Ref key = py::Ref::borrow(borrowed_key);
        py::Ref annotation = py::Ref::borrow(borrowed_value);
        ir::KeyText name = field_name_text(key.get());
        SchemaNode value = compile_spec(state, annotation.get());
        Requiredness requiredness = qualifier_requiredness(annotation.get());
        bool required =
            requiredness == Requiredness::Required ||
            (requiredness == Requiredness::Undecided &&
             py::check_status(PySequence_Contains(required_keys.get(), key.get())) == 1);
        fields.push_back(ir::RecordField{std::move(value), std::move(name),
                                         static_cast<uint8_t>(required ? 1 : 0)});
        if (PyDict_GET_SIZE(annotations.get()) != start_size)
            raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    std::vector<ir::RecordClause> clauses;
    typed_dict_extra_clause(state, cls, clauses);
    return ir::make_record(std::move(fields), std::move(clauses));
}

}  // namespace

SchemaNode compile_class(BuildState& state, PyObject* cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    // A builtin type is every value of its kind.
    using relate::ShapeClass;
    static const std::pair<PyTypeObject*, ShapeClass> BUILTINS[] = {
        {&PyBool_Type, ShapeClass::bool_type},   {&PyLong_Type, ShapeClass::int_type},
        {&PyFloat_Type, ShapeClass::float_type}, {&PyUnicode_Type, ShapeClass::str_type},
        {&PyBytes_Type, ShapeClass::bytes_type}, {Py_TYPE(Py_None), ShapeClass::none_type},
        {&PyList_Type, ShapeClass::list_type},   {&PyTuple_Type, ShapeClass::tuple_type},
        {&PySet_Type, ShapeClass::set_type},     {&PyFrozenSet_Type, ShapeClass::frozenset_type},
        {&PyDict_Type, ShapeClass::dict_type},
    };
    for (const auto& [builtin, shape] : BUILTINS)
        if (type == builtin) return relate::whole_kind(shape);

    const TypingNames& names = typing_names();
    if (cls == names.object.get()) return SchemaNode::anything();
    // Where `typing_extensions.Any` is a class of its own it still means `Any`.
    if (is_extension_form(cls, TypingForm::Any)) return SchemaNode::any_written();
    if (cls == names.union_.get() || cls == names.optional.get())
        not_implemented(
            safe_repr(cls) +
            " is a typing special form, not a value; write a concrete type (for a union, X | Y or "
            "Union[X, Y])");
    const SpecNames& sn = spec_names();
    if (has_attribute(cls, sn.required_keys.get())) return compile_typed_dict(state, cls);
    if (is_subclass(cls, names.enum_.get())) return instance_of(state, cls);
    py::Ref is_dataclass = py::Ref::check(PyObject_CallOneArg(dataclass_is_dataclass(), cls));
    if (py::check_status(PyObject_IsTrue(is_dataclass.get())))
        return compile_fields(state, cls, true);
    if (is_subclass(cls, reinterpret_cast<PyObject*>(&PyTuple_Type)) &&
        has_attribute(cls, sn.fields.get()))
        return compile_fields(state, cls, false);
    if (attribute_truthy_quiet(cls, sn.is_protocol.get())) {
        if (attribute_truthy_quiet(cls, sn.is_runtime_protocol.get()))
            return instance_of(state, cls);
        not_implemented("a Protocol must be @runtime_checkable to be used as a schema");
    }
    return instance_of(state, cls);
}

}  // namespace compile

}  // namespace kestrune
