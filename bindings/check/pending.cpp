// Stand-ins for the checks not written yet: each refuses loudly instead of answering.
#include "bindings/check/checks.h"

namespace kestrune {

namespace {
[[noreturn, gnu::cold]] void not_checked_yet(const char* what) {
    PyErr_Format(PyExc_NotImplementedError, "membership of %s is not checked yet", what);
    throw py::ErrorAlreadySet{};
}
}  // namespace

template <class V>
bool check_literal(const ir::SchemaNode&, V, WalkContext&) { not_checked_yet("a literal"); }
template <class V>
bool check_set(const ir::SchemaNode&, V, WalkContext&) { not_checked_yet("a set"); }
template <class V>
bool check_record(const ir::SchemaNode&, V, WalkContext&) { not_checked_yet("a record or dict"); }
template <class V>
bool check_union(const ir::SchemaNode&, V, WalkContext&) { not_checked_yet("a union"); }
template <class V>
bool check_intersection(const ir::SchemaNode&, V, WalkContext&) { not_checked_yet("an intersection"); }
template <class V>
bool check_complement(const ir::SchemaNode&, V, WalkContext&) { not_checked_yet("a complement"); }
template <class V>
bool check_instance(const ir::SchemaNode&, V, WalkContext&) { not_checked_yet("a class instance"); }
template <class V>
bool check_object(const ir::SchemaNode&, V, WalkContext&) { not_checked_yet("an object with attributes"); }
template <class V>
bool check_refinement(const ir::SchemaNode&, V, WalkContext&) { not_checked_yet("a constrained schema"); }
template <class V>
bool check_back_edge(const ir::SchemaNode&, V, WalkContext&) { not_checked_yet("a recursive schema"); }

KESTRUNE_INSTANTIATE_CHECK(check_literal)
KESTRUNE_INSTANTIATE_CHECK(check_set)
KESTRUNE_INSTANTIATE_CHECK(check_record)
KESTRUNE_INSTANTIATE_CHECK(check_union)
KESTRUNE_INSTANTIATE_CHECK(check_intersection)
KESTRUNE_INSTANTIATE_CHECK(check_complement)
KESTRUNE_INSTANTIATE_CHECK(check_instance)
KESTRUNE_INSTANTIATE_CHECK(check_object)
KESTRUNE_INSTANTIATE_CHECK(check_refinement)
KESTRUNE_INSTANTIATE_CHECK(check_back_edge)

}  // namespace kestrune
