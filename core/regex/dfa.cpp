// Builds DFA states from the byte NFA by subset construction, and minimises exported DFAs.
//
// A DFA state is the set of NFA instructions the last byte led to (the "kernel"),
// together with what a zero-width assertion may ask about the text before the current
// position: whether it is the very start, or follows a newline. Assertions about the
// text after the position are settled while a transition is computed, because the
// byte being read is known then: `$` and `\Z` hold only at the end (checked when the
// accept bit is computed), `$` under MULTILINE also before a newline byte. Python's
// plain `$` may also match just before a newline that ends the text; a thread that
// takes it that way is followed one step further, over the newline, and then only its
// chance of matching at the very end is kept, as a bit in the next state's key. So the
// automaton states every anchor except \b and \B exactly; those need the character on
// each side, which a byte automaton cannot see, and a program using them is matched
// by simulation instead.
//
// Byte classes come from the program: two bytes share a class when no edge and no
// newline-sensitive assertion tells them apart, so one representative byte per class
// computes a whole column. Keys are interned in an open-addressing table; states and
// rows only grow, except through reset_keeping, which the lazy matcher uses to stay
// within its cache budget.
//
// Exported automata are minimised by Hopcroft's partition refinement over the states the
// subset construction reached, which may be far more than the minimal automaton keeps,
// so the refinement must stay near-linear in them. Building every state and minimising can
// take tens of milliseconds, so both count their work on an interrupt poll when given one and
// stop when it says so.
#include "core/regex/dfa.h"

#include <algorithm>
#include <cstring>

#include "core/util/hash.h"

namespace kestrune::regex {
namespace {

enum Look : int { LOOK_END = 0, LOOK_NL = 1, LOOK_OTHER = 2 };

// State keys are sets the text under match drives the automaton into, so their table hashes
// with the process seed; the row numbering of an export depends on the pattern alone.
inline uint64_t hash_key(const uint32_t* p, size_t n) {
    return hash_words32(p, n, process_hash_seed());
}

inline uint64_t hash_row(const uint32_t* p, size_t n) { return hash_words32(p, n, 0); }

}  // namespace

DfaCore::DfaCore(const Program& prog) : prog_(prog) {
    mark_.assign(prog_.insts.size() * 2, 0);
    init();
}

void DfaCore::init() {
    step_state_ = DFA_UNKNOWN;
    keys_.clear();
    key_begin_.assign(1, 0);
    table_.clear();
    accept_.clear();
    index_.assign(64, 0);
    memory_ = prog_.insts.size() * 8 + index_.size() * 4;
    std::vector<uint32_t> key{prog_.uses_start_ctx ? uint32_t(CTX_START) : uint32_t(CTX_OTHER),
                              prog_.start};
    start_ = intern(key, SIZE_MAX);
    key.assign(1, CTX_OTHER);
    dead_ = intern(key, SIZE_MAX);
    for (uint32_t c = 0; c < prog_.class_count; ++c) table_[dead_ + c] = dead_;
}

bool DfaCore::closure(const uint32_t* kernel, size_t n, uint8_t ctx, int look,
                      std::vector<uint32_t>& fans) {
    if (++gen_ == 0) {
        std::fill(mark_.begin(), mark_.end(), 0);
        gen_ = 1;
    }
    fans.clear();
    stack_.clear();
    bool matched = false;
    for (size_t i = n; i-- > 0;) stack_.push_back(kernel[i] << 1);
    while (!stack_.empty()) {
        uint32_t x = stack_.back();
        stack_.pop_back();
        if (mark_[x] == gen_) continue;
        mark_[x] = gen_;
        uint32_t pc = x >> 1, tag = x & 1;
        const Inst& in = prog_.insts[pc];
        switch (in.op) {
            case Op::Match:
                if (look == LOOK_END) matched = true;
                break;
            case Op::Fan:
                fans.push_back(x);
                break;
            case Op::Split:
                stack_.push_back(in.b << 1 | tag);
                stack_.push_back(in.a << 1 | tag);
                break;
            case Op::Assert: {
                bool ok = false;
                uint32_t ntag = tag;
                switch (in.arg) {
                    case ASSERT_BEGIN_TEXT:
                        ok = ctx == CTX_START;
                        break;
                    case ASSERT_BEGIN_LINE:
                        ok = ctx != CTX_OTHER;
                        break;
                    case ASSERT_END_TEXT:
                        ok = look == LOOK_END;
                        break;
                    case ASSERT_END_LINE:
                        ok = look != LOOK_OTHER;
                        break;
                    case ASSERT_END_TEXT_OPT_NL:
                        ok = look != LOOK_OTHER;
                        if (look == LOOK_NL) ntag = 1;
                        break;
                    default:
                        break;  // \b, \B: such programs never reach a DFA
                }
                if (ok) stack_.push_back(in.a << 1 | ntag);
                break;
            }
        }
    }
    return matched;
}

uint32_t DfaCore::find(const std::vector<uint32_t>& key, uint64_t h) const {
    size_t mask = index_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        uint32_t v = index_[i];
        if (v == 0) return DFA_UNKNOWN;
        uint32_t s = v - 1;
        uint32_t b = key_begin_[s], e = key_begin_[s + 1];
        if (e - b == key.size() && std::memcmp(&keys_[b], key.data(), key.size() * 4) == 0)
            return s;
    }
}

void DfaCore::grow_index() {
    std::vector<uint32_t> old;
    old.swap(index_);
    index_.assign(old.size() * 2, 0);
    memory_ += old.size() * 4;
    size_t mask = index_.size() - 1;
    for (uint32_t v : old) {
        if (!v) continue;
        uint32_t s = v - 1;
        uint64_t h = hash_key(&keys_[key_begin_[s]], key_begin_[s + 1] - key_begin_[s]);
        size_t i = h & mask;
        while (index_[i]) i = (i + 1) & mask;
        index_[i] = v;
    }
}

uint32_t DfaCore::intern(const std::vector<uint32_t>& key, size_t limit_states) {
    uint64_t h = hash_key(key.data(), key.size());
    uint32_t s = find(key, h);
    if (s != DFA_UNKNOWN) return s * prog_.class_count;
    if (accept_.size() >= limit_states) return DFA_UNKNOWN;
    s = static_cast<uint32_t>(accept_.size());
    keys_.insert(keys_.end(), key.begin(), key.end());
    key_begin_.push_back(static_cast<uint32_t>(keys_.size()));
    table_.resize(table_.size() + prog_.class_count, DFA_UNKNOWN);
    uint8_t ctx = static_cast<uint8_t>(key[0] & 0xFF);
    bool end_ok = key[0] >> 8;
    accept_.push_back(end_ok || closure(key.data() + 1, key.size() - 1, ctx, LOOK_END, fans_));
    memory_ += key.size() * 4 + prog_.class_count * 4 + 9;
    if ((accept_.size() + 1) * 2 > index_.size()) grow_index();
    size_t mask = index_.size() - 1;
    size_t i = h & mask;
    while (index_[i]) i = (i + 1) & mask;
    index_[i] = s + 1;
    return s * prog_.class_count;
}

uint32_t DfaCore::next(uint32_t offset, uint32_t cls, size_t limit_states) {
    uint32_t t = table_[offset + cls];
    if (t != DFA_UNKNOWN) return t;
    uint32_t s = offset / prog_.class_count;
    uint8_t byte = prog_.class_rep[cls];
    uint32_t b = key_begin_[s], e = key_begin_[s + 1];
    uint8_t ctx = static_cast<uint8_t>(keys_[b] & 0xFF);
    int look = byte == '\n' ? LOOK_NL : LOOK_OTHER;
    if (s != step_state_ || look != step_look_) {
        closure(&keys_[b + 1], e - b - 1, ctx, look, step_fans_);
        step_state_ = s;
        step_look_ = look;
    }
    key_.assign(1, 0);
    t1_.clear();
    for (uint32_t f : step_fans_) {
        const Inst& in = prog_.insts[f >> 1];
        for (uint32_t k = in.a; k < in.b; ++k) {
            const Edge& ed = prog_.edges[k];
            if (byte < ed.lo) break;
            if (byte <= ed.hi) {
                ((f & 1) ? t1_ : key_).push_back(ed.next);
                break;
            }
        }
    }
    std::sort(key_.begin() + 1, key_.end());
    key_.erase(std::unique(key_.begin() + 1, key_.end()), key_.end());
    uint8_t nctx = (prog_.uses_line_ctx && byte == '\n') ? CTX_AFTER_NL : CTX_OTHER;
    // A `$` taken before this newline matches only if the text ends right after it.
    bool end_ok = !t1_.empty() && closure(t1_.data(), t1_.size(), nctx, LOOK_END, fans_);
    if (key_.size() == 1 && !end_ok) nctx = CTX_OTHER;
    key_[0] = nctx | (end_ok ? 0x100u : 0u);
    t = intern(key_, limit_states);
    if (t == DFA_UNKNOWN) return t;
    table_[offset + cls] = t;
    return t;
}

uint32_t DfaCore::reset_keeping(uint32_t offset) {
    uint32_t s = offset / prog_.class_count;
    std::vector<uint32_t> key(keys_.begin() + key_begin_[s], keys_.begin() + key_begin_[s + 1]);
    init();
    return intern(key, SIZE_MAX);
}

std::optional<std::vector<uint32_t>> build_all(DfaCore& core, size_t max_states, size_t max_bytes,
                                               InterruptPoll* poll) {
    uint32_t cc = core.class_count();
    for (size_t s = 0; s < core.state_count(); ++s) {
        for (uint32_t c = 0; c < cc; ++c) {
            if (core.next(static_cast<uint32_t>(s * cc), c, max_states) == DFA_UNKNOWN)
                return std::nullopt;
        }
        if (core.memory() > max_bytes) return std::nullopt;
        if (poll && poll->step(cc)) return std::nullopt;
    }
    return core.table();
}

namespace {

// Numbers fixed-width rows in order of first appearance.
class RowNumbering {
public:
    explicit RowNumbering(size_t width) : width_(width) { index_.assign(64, 0); }
    uint32_t number(const uint32_t* row) {
        uint64_t h = hash_row(row, width_);
        size_t mask = index_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            uint32_t v = index_[i];
            if (v == 0) {
                uint32_t n = count_++;
                rows_.insert(rows_.end(), row, row + width_);
                index_[i] = n + 1;
                if (count_ * 2 > index_.size()) grow();
                return n;
            }
            if (std::memcmp(&rows_[(v - 1) * width_], row, width_ * 4) == 0) return v - 1;
        }
    }
    uint32_t count() const { return count_; }

private:
    size_t width_;
    uint32_t count_ = 0;
    std::vector<uint32_t> rows_;
    std::vector<uint32_t> index_;
    void grow() {
        std::vector<uint32_t> next(index_.size() * 2, 0);
        size_t mask = next.size() - 1;
        for (uint32_t v : index_) {
            if (!v) continue;
            size_t i = hash_row(&rows_[(v - 1) * width_], width_) & mask;
            while (next[i]) i = (i + 1) & mask;
            next[i] = v;
        }
        index_.swap(next);
    }
};

// The coarsest partition of the states that respects acceptance and the transitions
// (Hopcroft's method): part[s] is the block of state s; answers the number of blocks.
// A pass-by-pass refinement needs as many passes as the longest word that tells two
// states apart, which is quadratic on a chain such as a{20000}; splitting blocks by
// the predecessors of a splitter, and queueing only the smaller half of a block that
// was not queued, keeps the work near n * k * log n.
// Each splitter's predecessors count as steps on `poll`, when given; 0 blocks (never a real
// answer, since a non-empty automaton has a block) when it says stop.
uint32_t coarsest_partition(size_t n, size_t k, const std::vector<uint32_t>& transitions,
                            const std::vector<uint8_t>& accept, std::vector<uint32_t>& part,
                            InterruptPoll* poll) {
    // Predecessors by class, as one array: those of state t on class c are
    // pred[pred_begin[c * n + t] .. pred_begin[c * n + t + 1]).
    std::vector<uint32_t> pred_begin(n * k + 1, 0), pred(n * k);
    for (size_t s = 0; s < n; ++s)
        for (size_t c = 0; c < k; ++c) ++pred_begin[c * n + transitions[s * k + c] + 1];
    for (size_t i = 0; i < n * k; ++i) pred_begin[i + 1] += pred_begin[i];
    {
        std::vector<uint32_t> fill(pred_begin.begin(), pred_begin.end() - 1);
        for (size_t s = 0; s < n; ++s)
            for (size_t c = 0; c < k; ++c)
                pred[fill[c * n + transitions[s * k + c]]++] = static_cast<uint32_t>(s);
    }
    // Blocks are ranges of `elems`; the marked states of a block sit at its front.
    std::vector<uint32_t> elems(n), where(n), first, end, marked;
    part.assign(n, 0);
    std::vector<uint32_t> work;
    {
        size_t lo = 0, hi = n;
        for (size_t s = 0; s < n; ++s) {
            size_t at = accept[s] ? lo++ : --hi;
            elems[at] = static_cast<uint32_t>(s);
        }
        for (uint32_t b : {0u, 1u}) {
            size_t from = b == 0 ? 0 : lo, to = b == 0 ? lo : n;
            if (from == to) continue;
            uint32_t id = static_cast<uint32_t>(first.size());
            first.push_back(static_cast<uint32_t>(from));
            end.push_back(static_cast<uint32_t>(to));
            marked.push_back(0);
            work.push_back(id);
            for (size_t i = from; i < to; ++i) part[elems[i]] = id;
        }
        for (size_t i = 0; i < n; ++i) where[elems[i]] = static_cast<uint32_t>(i);
    }
    std::vector<uint32_t> splitter, touched;
    while (!work.empty()) {
        uint32_t a = work.back();
        work.pop_back();
        splitter.assign(elems.begin() + first[a], elems.begin() + end[a]);
        for (size_t c = 0; c < k; ++c) {
            if (poll && poll->step(static_cast<uint32_t>(splitter.size()))) return 0;
            for (uint32_t t : splitter) {
                for (uint32_t i = pred_begin[c * n + t]; i < pred_begin[c * n + t + 1]; ++i) {
                    uint32_t s = pred[i], b = part[s];
                    if (marked[b] == 0) touched.push_back(b);
                    uint32_t to = first[b] + marked[b]++, from = where[s];
                    std::swap(elems[from], elems[to]);
                    where[elems[from]] = from;
                    where[s] = to;
                }
            }
            for (uint32_t b : touched) {
                uint32_t m = marked[b];
                marked[b] = 0;
                if (m == end[b] - first[b]) continue;
                // The smaller side becomes the new block, so relabelling stays cheap.
                uint32_t id = static_cast<uint32_t>(first.size());
                uint32_t split = first[b] + m;
                if (m <= end[b] - split) {
                    first.push_back(first[b]);
                    end.push_back(split);
                    first[b] = split;
                } else {
                    first.push_back(split);
                    end.push_back(end[b]);
                    end[b] = split;
                }
                marked.push_back(0);
                for (uint32_t i = first[id]; i < end[id]; ++i) part[elems[i]] = id;
                // A still-queued old block keeps its remainder queued beside the new half;
                // one already used has split the others, so its smaller half says the rest.
                work.push_back(id);
            }
            touched.clear();
        }
    }
    return static_cast<uint32_t>(first.size());
}

std::optional<ExportedDfa> minimize_polled(const std::array<uint16_t, 256>& in_class,
                                           uint16_t in_count,
                                           const std::vector<uint32_t>& in_transitions,
                                           const std::vector<uint8_t>& accept,
                                           InterruptPoll* poll) {
    const size_t n = accept.size();
    // Classes the program told apart often lead everywhere alike; merging those first
    // shortens every signature of the refinement below.
    std::vector<uint32_t> column(n), class_of_old(in_count);
    RowNumbering pre(n);
    std::vector<uint32_t> first_old;
    for (size_t c = 0; c < in_count; ++c) {
        if (poll && poll->step(static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX))))
            return std::nullopt;
        for (size_t s = 0; s < n; ++s) column[s] = in_transitions[s * in_count + c];
        uint32_t before = pre.count();
        class_of_old[c] = pre.number(column.data());
        if (class_of_old[c] == before) first_old.push_back(static_cast<uint32_t>(c));
    }
    const size_t k = pre.count();
    std::array<uint16_t, 256> byte_class{};
    for (int b = 0; b < 256; ++b) byte_class[b] = static_cast<uint16_t>(class_of_old[in_class[b]]);
    std::vector<uint32_t> transitions(n * k);
    for (size_t s = 0; s < n; ++s)
        for (size_t c = 0; c < k; ++c)
            transitions[s * k + c] = in_transitions[s * in_count + first_old[c]];
    std::vector<uint32_t> part;
    const uint32_t parts = coarsest_partition(n, k, transitions, accept, part, poll);
    if (parts == 0) return std::nullopt;
    // Quotient automaton over the old classes.
    std::vector<uint32_t> q(size_t(parts) * k, 0);
    std::vector<uint8_t> qaccept(parts, 0);
    for (size_t s = 0; s < n; ++s) {
        qaccept[part[s]] = accept[s];
        for (size_t c = 0; c < k; ++c) q[part[s] * k + c] = part[transitions[s * k + c]];
    }
    // Byte classes with equal columns merge; numbered by lowest byte.
    RowNumbering columns(parts);
    std::vector<uint32_t> col(parts);
    std::array<uint16_t, 256> new_class{};
    std::vector<uint32_t> old_of_new;
    for (int b = 0; b < 256; ++b) {
        uint32_t oc = byte_class[b];
        for (uint32_t p = 0; p < parts; ++p) col[p] = q[p * k + oc];
        uint32_t before = columns.count();
        uint32_t nc = columns.number(col.data());
        if (nc == before) old_of_new.push_back(oc);
        new_class[b] = static_cast<uint16_t>(nc);
    }
    const size_t nk = columns.count();
    // Breadth-first renumbering from the start.
    std::vector<uint32_t> order, number(parts, DFA_UNKNOWN);
    order.push_back(part[0]);
    number[part[0]] = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        for (size_t c = 0; c < nk; ++c) {
            uint32_t t = q[order[i] * k + old_of_new[c]];
            if (number[t] == DFA_UNKNOWN) {
                number[t] = static_cast<uint32_t>(order.size());
                order.push_back(t);
            }
        }
    }
    ExportedDfa out;
    out.byte_class = new_class;
    out.class_count = static_cast<uint16_t>(nk);
    out.transitions.resize(order.size() * nk);
    out.accept.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        out.accept[i] = qaccept[order[i]];
        for (size_t c = 0; c < nk; ++c)
            out.transitions[i * nk + c] = number[q[order[i] * k + old_of_new[c]]];
    }
    return out;
}

}  // namespace

ExportedDfa minimize(const std::array<uint16_t, 256>& byte_class, uint16_t class_count,
                     const std::vector<uint32_t>& transitions, const std::vector<uint8_t>& accept) {
    return *minimize_polled(byte_class, class_count, transitions, accept, nullptr);
}

std::optional<ExportedDfa> minimize(const std::array<uint16_t, 256>& byte_class,
                                    uint16_t class_count, const std::vector<uint32_t>& transitions,
                                    const std::vector<uint8_t>& accept, InterruptPoll& poll) {
    return minimize_polled(byte_class, class_count, transitions, accept, &poll);
}

}  // namespace kestrune::regex
