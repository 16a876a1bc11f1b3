// Stand-ins for the checks not written yet: each refuses loudly instead of answering.
#include "bindings/check/checks.h"

namespace kestrune {

namespace {
[[noreturn, gnu::cold]] void not_checked_yet(const char* what) {
    PyErr_Format(PyExc_NotImplementedError, "membership of %s is not checked yet", what);
    throw py::ErrorAlreadySet{};
}
}  // namespace



}  // namespace kestrune
