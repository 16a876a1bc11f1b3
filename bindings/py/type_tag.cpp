// Giving a type a version tag where it has none (type_tag.h).
#include "bindings/py/type_tag.h"

namespace kestrune::py {

unsigned int give_version_tag(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    PyUnstable_Type_AssignVersionTag(type);
#else
    // 3.11 has no call for it, but its attribute lookup tags the type (and its bases) on the way
    // to its method cache, for any short `str` name. The lookup reads the dicts along the type's
    // method resolution order and runs nothing else; it reports no error, and must not meet one.
    static PyObject* const name = PyUnicode_InternFromString("__class__");
    if (!name) {
        PyErr_Clear();
        return 0;
    }
    PyObject *error_type, *error_value, *error_traceback;
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    _PyType_Lookup(type, name);
    PyErr_Restore(error_type, error_value, error_traceback);
#endif
    return version_tag(type);
}

}  // namespace kestrune::py
