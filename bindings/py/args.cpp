// Argument parsing for vectorcall methods.
#include "bindings/py/args.h"

#include <cstring>
#include <vector>

namespace kestrune::py {

// A kwnames tuple that is present but empty counts as no keywords.
void expect_no_keywords(const char* fname, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", fname);
        throw ErrorAlreadySet{};
    }
}

// The argument array is never read; only the count and the keyword names are checked. With n = 1
// and two arguments given, the text reads "takes exactly 1 positional argument (2 given)".
void expect_positional(const char* fname, PyObject* const*, Py_ssize_t nargsf, PyObject* kwnames,
                       Py_ssize_t n) {
    expect_no_keywords(fname, kwnames);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != n) {
        if (n == 0)
            PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", fname, nargs);
        else
            PyErr_Format(PyExc_TypeError,
                         "%s() takes exactly %zd positional argument%s (%zd given)", fname, n,
                         n == 1 ? "" : "s", nargs);
        throw ErrorAlreadySet{};
    }
}

// `out` needs one slot per parameter. Positional argument i fills slot i, so this relies on
// keyword-only parameters being listed last.
void parse_args(const char* fname, std::initializer_list<Param> params, PyObject* const* args,
                Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    size_t nparams = params.size();
    const Param* ps = params.begin();
    // For example, parameters (a positional-only, b, c keyword-only) give 2 here, so a call with
    // three positional arguments is refused.
    Py_ssize_t max_positional = 0;
    for (size_t i = 0; i < nparams; ++i) {
        out[i] = nullptr;
        if (ps[i].kind != Param::KeywordOnly) ++max_positional;
    }
    if (nargs > max_positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional argument%s (%zd given)",
                     fname, max_positional, max_positional == 1 ? "" : "s", nargs);
        throw ErrorAlreadySet{};
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // Keyword values follow the positional ones in the vectorcall array, hence args[nargs +
        // k].
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            const char* kname = PyUnicode_AsUTF8(key);
            if (!kname) throw ErrorAlreadySet{};
            // Matching is by exact UTF-8 text, and a positional-only parameter is never matched by
            // keyword.
            size_t found = nparams;
            for (size_t i = 0; i < nparams; ++i)
                if (ps[i].kind != Param::PositionalOnly && std::strcmp(ps[i].name, kname) == 0)
                    found = i;
            if (found == nparams) {
                // This second pass only chooses the error text: a keyword naming a positional-only
                // parameter gets the interpreter's positional-only message instead of "unexpected
                // keyword".
                bool positional_only = false;
                for (size_t i = 0; i < nparams; ++i)
                    if (ps[i].kind == Param::PositionalOnly && std::strcmp(ps[i].name, kname) == 0)
                        positional_only = true;
                if (positional_only)
                    PyErr_Format(
                        PyExc_TypeError,
                        "%s() got some positional-only arguments passed as keyword arguments: '%s'",
                        fname, kname);
                else
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'",
                                 fname, kname);
                throw ErrorAlreadySet{};
            }
            // A slot already filled by a positional argument or an earlier keyword is refused; for
            // example, f(1, a=2) fails when a is the first parameter.
            if (out[found]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname,
                             kname);
                throw ErrorAlreadySet{};
            }
            out[found] = args[nargs + k];
        }
    }
    // Required parameters are checked only after every argument is placed; "pos" in the message is
    // the parameter's 1-based place in `params`.
    for (size_t i = 0; i < nparams; ++i) {
        if (!out[i] && ps[i].required) {
            if (ps[i].kind == Param::KeywordOnly)
                PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument: '%s'",
                             fname, ps[i].name);
            else
                PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)",
                             fname, ps[i].name, i + 1);
            throw ErrorAlreadySet{};
        }
    }
}

}  // namespace kestrune::py
