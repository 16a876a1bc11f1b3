// Subset construction over the byte NFA: the states and transitions every DFA here shares.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/regex/program.h"
#include "core/regex/regex.h"
#include "core/util/interrupt.h"

namespace kestrune::regex {

// What the text looks like just before the current position, as far as the
// assertions a DFA supports can tell.
enum Ctx : uint8_t { CTX_START = 0, CTX_AFTER_NL = 1, CTX_OTHER = 2 };

inline constexpr uint32_t DFA_UNKNOWN = 0xFFFFFFFFu;

// A growing set of DFA states with their (premultiplied) transition rows.
// A state is identified by its key: the context byte, the "matches if the text ends
// here" bit of a `$` that was taken before a final newline, and the sorted NFA
// instructions reached by the last byte. Not thread-safe: one per builder or thread.
class DfaCore {
public:
    explicit DfaCore(const Program& prog);

    const Program& prog() const { return prog_; }
    uint16_t class_count() const { return prog_.class_count; }
    // Offsets are state * class_count, so a row lookup is one add.
    uint32_t start() const { return start_; }
    uint32_t dead() const { return dead_; }
    size_t state_count() const { return accept_.size(); }
    size_t memory() const { return memory_; }
    const std::vector<uint32_t>& table() const { return table_; }
    bool accepting(uint32_t offset) const { return accept_[offset / prog_.class_count]; }
    const std::vector<uint8_t>& accept() const { return accept_; }

    // The successor of the state at `offset` on byte class `cls`, computed and cached
    // when unknown. Returns DFA_UNKNOWN only when `limit_states` would be crossed.
    uint32_t next(uint32_t offset, uint32_t cls, size_t limit_states = SIZE_MAX);
    // Drops every state, then re-creates the start, the dead state and the state whose
    // key is given (returns its new offset).
    uint32_t reset_keeping(uint32_t offset);

private:
    const Program& prog_;
    std::vector<uint32_t> keys_;       // concatenated keys
    std::vector<uint32_t> key_begin_;  // per state, into keys_, plus a final end
    std::vector<uint32_t> table_;      // per state, class_count entries
    std::vector<uint8_t> accept_;
    std::vector<uint32_t> index_;  // open addressing: state number + 1, 0 empty
    uint32_t start_ = 0, dead_ = 0;
    size_t memory_ = 0;

    // scratch
    std::vector<uint32_t> stack_;
    std::vector<uint32_t> mark_;  // per (inst, tag): generation stamp
    uint32_t gen_ = 0;
    std::vector<uint32_t> fans_;  // (inst << 1 | tag) of the Fan instructions reached
    // The closure of the state whose row is being filled is the same for every class
    // but the newline's, so it is kept between calls.
    std::vector<uint32_t> step_fans_;
    uint32_t step_state_ = DFA_UNKNOWN;
    int step_look_ = -1;
    std::vector<uint32_t> key_;
    std::vector<uint32_t> t1_;

    void init();
    bool closure(const uint32_t* kernel, size_t n, uint8_t ctx, int look,
                 std::vector<uint32_t>& fans);
    uint32_t intern(const std::vector<uint32_t>& key, size_t limit_states);
    uint32_t find(const std::vector<uint32_t>& key, uint64_t h) const;
    void grow_index();
};

// Every state reachable from the start, when they fit; nullopt past `max_states`
// states or `max_bytes` of memory, or once `poll` (when given) says stop.
std::optional<std::vector<uint32_t>> build_all(DfaCore& core, size_t max_states, size_t max_bytes,
                                               InterruptPoll* poll = nullptr);

// Canonical minimal form: classes merged when their columns agree, states numbered
// breadth-first from the start, byte classes numbered by lowest byte.
ExportedDfa minimize(const std::array<uint16_t, 256>& byte_class, uint16_t class_count,
                     const std::vector<uint32_t>& transitions, const std::vector<uint8_t>& accept);
// The same, counting its work on `poll`: nullopt once the poll says stop.
std::optional<ExportedDfa> minimize(const std::array<uint16_t, 256>& byte_class,
                                    uint16_t class_count, const std::vector<uint32_t>& transitions,
                                    const std::vector<uint8_t>& accept, InterruptPoll& poll);

}  // namespace kestrune::regex
