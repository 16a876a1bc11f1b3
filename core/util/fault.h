// Internal faults: broken invariants that ordinary input cannot reach.
//
// Core code throws `InternalFault`; the binding layer's entry frame turns it into its
// internal-fault exception (a BaseException subclass), so a bug surfaces as a Python
// exception with a text rather than as a crash or a wrong answer.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrune {

class InternalFault : public std::runtime_error {
public:
    explicit InternalFault(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] inline void internal_fault(const std::string& what) { throw InternalFault(what); }

}  // namespace kestrune
