// The ValidationError class. Its lazily built attributes and hooks come with the membership walk.
#include "bindings/errors/validation_error.h"

#include "bindings/py/once.h"
#include "bindings/py/ref.h"

namespace kestrune {

namespace {
py::OnceValue<py::Ref>& error_type_cell = *new py::OnceValue<py::Ref>();
}

PyObject* validation_error_type() {
    py::Ref* cls = error_type_cell.get([](py::Ref& out) {
        PyObject* t = PyErr_NewExceptionWithDoc("kestrune.ValidationError",
                                                "A value or JSON document that does not belong to a schema.",
                                                PyExc_Exception, nullptr);
        if (!t) return false;
        out = py::Ref::steal(t);
        return true;
    });
    return cls ? cls->get() : nullptr;
}

void install_error_hooks(PyObject*) {}

}  // namespace kestrune
