// Argument parsing for vectorcall methods: positional-only, positional-or-keyword and
// keyword-only parameters, with the interpreter's usual error texts.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "bindings/py/ref.h"

namespace kestrune::py {

// One parameter of a fast-call signature.
struct Param {
    const char* name;
    enum Kind { PositionalOnly, PositionalOrKeyword, KeywordOnly } kind;
    bool required;
};

// Fills `out[i]` (borrowed, nullptr when an optional parameter is absent) for each parameter
// of `params` from a vectorcall argument vector; throws ErrorAlreadySet with a TypeError set
// when the arguments do not fit.
void parse_args(const char* fname, std::initializer_list<Param> params, PyObject* const* args,
                Py_ssize_t nargsf, PyObject* kwnames, PyObject** out);

// The common case: exactly `n` positional arguments and no keywords.
void expect_positional(const char* fname, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames, Py_ssize_t n);

// Refuses any keyword argument (for variadic functions).
void expect_no_keywords(const char* fname, PyObject* kwnames);

}  // namespace kestrune::py
