// The declining answer to an instance question, for callers that must not consult Python.
//
// The normal-form constructors and the rewrites ask whether a class check is plain before they
// may treat a complement over an instance node as pure. They have no oracle to ask, so they pass
// this function, which declines; every instance node then counts as impure there. It is also the
// `plain_instance_check` slot of the null oracle.
#pragma once

#include <cstdint>

namespace kestrune::ir {
struct SchemaNode;
}

namespace kestrune::relate {

// The answer codes of an oracle question: 0 no, 1 yes, 2 declined.
inline constexpr uint8_t ANSWER_NO = 0;
inline constexpr uint8_t ANSWER_YES = 1;
inline constexpr uint8_t ANSWER_DECLINED = 2;

// An instance question: the oracle's data and its `plain_instance_check` operation.
using InstanceCheckFn = uint8_t (*)(void* data, const ir::SchemaNode& node);

struct InstanceQuestion {
    void* data = nullptr;
    InstanceCheckFn ask = nullptr;

    uint8_t operator()(const ir::SchemaNode& node) const { return ask(data, node); }
};

inline uint8_t oracle_decline(void*, const ir::SchemaNode&) noexcept { return ANSWER_DECLINED; }

inline constexpr InstanceQuestion declining_question() {
    return InstanceQuestion{nullptr, &oracle_decline};
}

}  // namespace kestrune::relate
