// Owned and borrowed references to Python objects, and the C++ form of "a Python error is set".
#pragma once

#include <Python.h>

#include <utility>

namespace kestrune::py {

// Thrown by binding code after a Python exception has been set; the entry frame returns the
// slot's failure value and leaves the exception in place.
struct ErrorAlreadySet {};

// An owned (strong) reference. Copying increments, moving transfers, destruction decrements.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    // Steals `p`, throwing ErrorAlreadySet when it is NULL (the C API reported an error).
    static Ref check(PyObject* p) {
        if (!p) throw ErrorAlreadySet{};
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    // A new reference for returning to the interpreter.
    PyObject* new_ref() const {
        Py_XINCREF(p_);
        return p_;
    }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { Ref().swap(*this); }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// Throws ErrorAlreadySet when `status` reports a failure (negative), for C API calls returning int.
inline int check_status(int status) {
    if (status < 0) throw ErrorAlreadySet{};
    return status;
}

}  // namespace kestrune::py
