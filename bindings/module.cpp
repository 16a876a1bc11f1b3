// Module start-up: the two entry points over one module definition, and the execution step
// that adds the module's thirteen attributes in their fixed order.
#include <Python.h>

#include "bindings/errors/validation_error.h"
#include "bindings/py/entry.h"
#include "bindings/py/fatal.h"
#include "bindings/py/interrupt.h"
#include "bindings/py/ref.h"
#include "bindings/validator.h"
#include "core/util/fault.h"

namespace kestrune {
namespace {

using py::Ref;

// Appends `name` to the module's __all__ (creating the list on first use) and sets it.
void add_attribute(PyObject* module, const char* name, Ref value) {
    // On the first call the module has no __all__, so only an AttributeError is cleared and
    // answered by a fresh list; any other lookup failure goes to the entry frame as the Python
    // error it is.
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::ErrorAlreadySet{};
        PyErr_Clear();
        // The new list is stored on the module before any name is appended, so every later call
        // finds and extends this same list.
        all = Ref::check(PyList_New(0));
        py::check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    // An __all__ that was replaced by something other than a list is refused with TypeError rather
    // than appended to.
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        throw py::ErrorAlreadySet{};
    }
    // A failure to build or append the name is handled as a broken invariant: the pending Python
    // error is cleared and internal_fault is called with the name, instead of reporting an
    // ordinary error.
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) {
        PyErr_Clear();
        internal_fault(std::string("could not append __name__ to __all__: ") + name);
    }
    py::check_status(PyObject_SetAttrString(module, name, value.get()));
}

// Binds the definition to the module as a builtin whose __module__ is the module's name, then
// exports it under the function's own __name__, so the attribute name is the one the function
// reports.
void add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = Ref::check(PyModule_GetNameObject(module));
    Ref fn = Ref::check(PyCMethod_New(def, module, module_name.get(), nullptr));
    Ref name = Ref::check(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "a function's __name__ must be a str");
        throw py::ErrorAlreadySet{};
    }
    // The UTF-8 buffer belongs to `name`, which stays alive until add_attribute has finished using
    // the text.
    const char* text = PyUnicode_AsUTF8(name.get());
    if (!text) throw py::ErrorAlreadySet{};
    add_attribute(module, text, std::move(fn));
}

// A module constant that cannot be allocated is treated as a fatal internal fault rather than a
// Python error; the pending MemoryError is cleared first.
Ref new_int(long v) {
    PyObject* o = PyLong_FromLong(v);
    if (!o) {
        PyErr_Clear();
        internal_fault("out of memory while creating a module constant");
    }
    return Ref::steal(o);
}

// Casting through a parameterless function pointer lets a fast-call-with-keywords function fill
// PyMethodDef's PyCFunction field without a direct cast between unrelated function types; the
// METH_FASTCALL | METH_KEYWORDS flags tell the interpreter the real signature.
#define FASTKW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// Runs each module function F inside the entry frame, so any exception F throws becomes a nullptr
// return with a Python error set and never unwinds into the interpreter.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* module_fast(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&] { return F(module, args, nargsf, kwnames); });
}

// Each docstring opens with "name(signature)\n--\n\n", the form the interpreter reads to give the
// function its __text_signature__.
PyMethodDef function_defs[] = {
    {"union", FASTKW(module_fast<methods::union_>), METH_FASTCALL | METH_KEYWORDS,
     "union(*schemas)\n--\n\nA validator admitting every value that some schema admits; union() is "
     "nothing."},
    {"intersection", FASTKW(module_fast<methods::intersection>), METH_FASTCALL | METH_KEYWORDS,
     "intersection(*schemas)\n--\n\nA validator admitting the values every schema admits; "
     "intersection() is anything."},
    {"complement", FASTKW(module_fast<methods::complement>), METH_FASTCALL | METH_KEYWORDS,
     "complement(schema, /)\n--\n\nA validator admitting exactly the values the schema refuses."},
    {"recursive", FASTKW(module_fast<methods::recursive>), METH_FASTCALL | METH_KEYWORDS,
     "recursive(builder, /)\n--\n\nA recursive schema: builder receives a validator standing for "
     "the schema being "
     "defined and returns its body."},
};

// The execution slot answers 0 on success, or -1 with a Python error set when any step throws.
// Attributes are added in a fixed order: version, debug flag, error class, Validator, the four
// functions in table order, then the constants.
int module_exec(PyObject* module) {
    return py::guarded<int>(-1, [&]() -> int {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
            throw py::ErrorAlreadySet{};
        }
        add_attribute(module, "__version__", Ref::check(PyUnicode_FromString("0.0.13")));
        add_attribute(module, "_debug_build", Ref::borrow(Py_False));
        // Both hooks are installed before any attribute that can run a check is exposed.
        py::install_interrupt_hook();
        py::prepare_signal_handlers();

        // A null class means creation failed with a Python error already set, which the throw
        // hands to the entry frame.
        PyObject* error_class = validation_error_type();
        if (!error_class) throw py::ErrorAlreadySet{};
        install_error_hooks(error_class);
        add_attribute(module, "ValidationError", Ref::borrow(error_class));

        PyTypeObject* cls = validator_type();
        if (!cls) throw py::ErrorAlreadySet{};
        add_attribute(module, "Validator", Ref::borrow(reinterpret_cast<PyObject*>(cls)));

        for (auto& def : function_defs) add_function(module, &def);

        // Built from the schema IR's two trivial nodes, these match what intersection() and
        // union() with no schemas are documented to give.
        add_attribute(module, "anything", validator_of_node(ir::SchemaNode::anything()));
        add_attribute(module, "nothing", validator_of_node(ir::SchemaNode::nothing()));
        // Unlike the other attributes, a failure to create one of these three constants ends in
        // internal_fault through new_int rather than in a Python error.
        add_attribute(module, "MAX_SCHEMA_DEPTH", new_int(128));
        add_attribute(module, "MAX_DEFINITIONS", new_int(128));
        add_attribute(module, "MAX_SCHEMA_NODES", new_int(100000));
        return 0;
    });
}

// Shared by the classic definition and the export-hook slots, so both ways of loading report the
// same documentation.
const char MODULE_DOC[] =
    "Compiled schemas and their membership and relation checks. The module is ready for a "
    "free-threaded interpreter: a validator, its schema, its constant pool and its "
    "definitions never change after construction; its only lazy state is a set of lookup "
    "tables built once under a once-cell, whose Python objects are interned str keys "
    "reachable through the garbage collector's traversal; and every membership walk keeps its "
    "recursion guard in the call's own state.";

// Unique to this module definition.
[[maybe_unused]] const char module_token = 0;

// Multi-phase initialisation: the interpreter creates the module and then calls module_exec. The
// version checks include each slot only when the interpreter's headers define it; Py_mod_gil
// declares that free-threaded builds need not enable the GIL for this module.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // Classes and caches are process-wide, so several interpreters in one process cannot share them.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

#if defined(Py_mod_token) && defined(PyMODEXPORT_FUNC)
// The export hook's slot array: the same module, with the token, name and documentation that
// a module definition carries elsewhere.
PyModuleDef_Slot export_inner_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_token, const_cast<char*>(&module_token)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_name, const_cast<char*>("_kestrune")},
    {Py_mod_doc, const_cast<char*>(MODULE_DOC)},
    {0, nullptr},
};
#endif

// m_size 0 gives the module no per-module state, and the method table is null because module_exec
// adds the functions itself, through add_attribute and __all__.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kestrune", MODULE_DOC, 0,       nullptr,
    module_slots,          nullptr,     nullptr,    nullptr,
};

}  // namespace
}  // namespace kestrune

extern "C" {

// PyModuleDef_Init returns the definition rather than a module, which selects multi-phase
// initialisation with module_slots.
PyMODINIT_FUNC PyInit__kestrune(void) { return PyModuleDef_Init(&kestrune::module_def); }

#if defined(Py_mod_token) && defined(PyMODEXPORT_FUNC)
// Where the interpreter provides the export hook, this slot array is returned directly and carries
// the name, documentation and a token that marks modules made from it.
PyMODEXPORT_FUNC PyModExport__kestrune(void) { return kestrune::export_inner_slots; }
#endif
}
