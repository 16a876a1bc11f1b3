// Text automata: canonical minimisation, products, complement and the automata the translation
// starts from.
//
// Canonical form. Minimisation is Hopcroft's partition refinement, shared with the pattern
// engine (`regex::minimize`): a pass-by-pass refinement needs as many passes as the longest
// word that tells two states apart, which is quadratic on a long chain and took tens of seconds
// on fuzzed patterns. The engine's minimiser numbers states breadth-first and byte classes by
// their lowest byte, but it refines over every state and class it is handed. Two things must
// therefore happen first, or a class that no byte reaches could split equivalent states and an
// unreachable state could keep two equal columns apart: the classes are renumbered over the
// bytes that use them, and the states cut down to those reachable from the start. What comes
// out is the unique minimal automaton in one numbering, so equal languages give equal values.
//
// Products. Meet and join walk the pairs of states reachable from (0, 0) over the joint byte
// classes of their operands, first in, first out, so rows are appended in number order and
// nothing is renumbered until the result is minimised. The walk stops when a new pair would be
// numbered past `MAX_PRODUCT_STATES`: the cap bounds the work and memory of the product before
// minimisation, whatever size the minimal result would have.
//
// Patterns. The engine exports the minimal automaton of the texts a pattern matches as a whole,
// with every whole-text match counted (so `a|ab` admits both texts, as the membership check
// does), already capped at 4096 states and bounded in the work of building it; the conversion
// copies it and passes it through the same canonical form. Length automata are the patterns of
// one unit (a byte, or one UTF-8 encoded code point) repeated, but they are built directly: the
// automaton of all unit sequences with a count beside it, minimised. That is the same value the
// engine exports for the pattern, within the same cap, without compiling one; the last few are
// kept, since a relation query asks about the same bounds again and again.
//
// Interrupts. Products, pattern automata and length automata count their work (pairs expanded,
// subset states filled, splitters of the minimisation) on the interrupt poll of the open query
// (query_automata.h), or on one of their own outside a query, and give up as soon as it says
// stop: the thousands of states such a build may pass through take tens of milliseconds, and a
// query may build dozens. A build stopped that way is never kept, since it says nothing of its
// operands.
#include "core/descr/dfa.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/descr/budget.h"
#include "core/descr/query_automata.h"
#include "core/regex/dfa.h"
#include "core/regex/regex.h"
#include "core/util/fault.h"
#include "core/util/hash.h"

namespace kestrune::descr {

static_assert(regex::MAX_EXPORT_STATES == size_t(MAX_PATTERN_STATES) + 1,
              "the engine's export cap must be the pattern automaton's cap");

namespace {

constexpr uint32_t UNSEEN = 0xFFFFFFFFu;

[[noreturn]] void malformed(const char* what) {
    internal_fault(std::string("malformed text automaton: ") + what);
}

// The transition entry of (state, class); a position past the transitions is a broken invariant.
size_t position(const Dfa& dfa, uint64_t state, uint64_t cls) {
    unsigned __int128 at = static_cast<unsigned __int128>(state) * dfa.class_count + cls;
    if (cls >= dfa.class_count || at >= dfa.transitions.size())
        malformed("a transition position lies past the transition table");
    return static_cast<size_t>(at);
}

// The invariants every operation that indexes rows directly relies on.
void check_shape(const Dfa& dfa) {
    const size_t n = dfa.accept.size();
    if (n == 0) malformed("no states");
    if (n > UNSEEN) malformed("more states than 32-bit numbers can name");
    if (dfa.class_count == 0 || dfa.class_count > dfa.transitions.size() ||
        dfa.transitions.size() % dfa.class_count != 0 ||
        dfa.transitions.size() / dfa.class_count != n)
        malformed("rows do not match the class and state counts");
    for (uint16_t c : dfa.byte_classes)
        if (c >= dfa.class_count) malformed("a byte class lies past the class count");
    for (uint32_t t : dfa.transitions)
        if (t >= n) malformed("a transition leads past the last state");
}

Dfa from_export(regex::ExportedDfa&& e) {
    Dfa out;
    out.byte_classes = e.byte_class;
    out.class_count = e.class_count;
    out.transitions = std::move(e.transitions);
    out.accept = std::move(e.accept);
    return out;
}

SharedDfa share(Dfa&& dfa) { return std::make_shared<const Dfa>(std::move(dfa)); }

// The product of a and b over their joint classes, accepting where both (meet) or either
// (join) accept; absent past the state cap or once the poll says stop.
std::optional<Dfa> product(const Dfa& a, const Dfa& b, bool meet, InterruptPoll& poll) {
    check_shape(a);
    check_shape(b);
    if (poll.stopped()) return std::nullopt;
    JointClasses joint = merge_byte_classes(a.byte_classes, b.byte_classes);
    const size_t k = joint.class_count();
    Dfa out;
    out.byte_classes = joint.byte_classes;
    out.class_count = k;
    StatePairQueue queue = start_pair_queue();
    while (queue.has_next()) {
        if (poll.step(static_cast<uint32_t>(k))) return std::nullopt;
        auto [p, q] = queue.take();
        const bool in_a = a.accept[p] != 0, in_b = b.accept[q] != 0;
        out.accept.push_back(meet ? (in_a && in_b) : (in_a || in_b));
        for (const auto& [ca, cb] : joint.pairs) {
            const uint32_t tp = a.transitions[size_t(p) * a.class_count + ca];
            const uint32_t tq = b.transitions[size_t(q) * b.class_count + cb];
            std::optional<uint32_t> target = queue.find(tp, tq);
            if (!target) {
                if (queue.size() > MAX_PRODUCT_STATES) return std::nullopt;
                target = queue.add(tp, tq);
            }
            out.transitions.push_back(*target);
        }
    }
    return out;
}

const char* const UTF8_UNIT =
    R"((?s-u:[\x00-\x7F]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|)"
    R"([\xE1-\xEF][\x80-\xBF][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF][\x80-\xBF]|)"
    R"([\xF1-\xF3][\x80-\xBF][\x80-\xBF][\x80-\xBF]|\xF4[\x80-\x8F][\x80-\xBF][\x80-\xBF]))";
const char* const BYTE_UNIT = "(?s-u:.)";

// The UTF-8 automaton before minimisation: 13 byte classes, 9 states, state 8 the sink. After
// ED every continuation byte is admitted, so the three-byte forms of the surrogates are in.
Dfa utf8_source() {
    struct Range {
        int lo, hi;
        uint16_t cls;
    };
    static constexpr Range RANGES[] = {
        {0x00, 0x7F, 1},  {0x80, 0x8F, 2},  {0x90, 0x9F, 3},  {0xA0, 0xBF, 4}, {0xC0, 0xC1, 0},
        {0xC2, 0xDF, 5},  {0xE0, 0xE0, 6},  {0xE1, 0xEC, 7},  {0xED, 0xED, 8}, {0xEE, 0xEF, 9},
        {0xF0, 0xF0, 10}, {0xF1, 0xF3, 11}, {0xF4, 0xF4, 12}, {0xF5, 0xFF, 0},
    };
    constexpr uint32_t SINK = 8;
    struct Edge {
        uint32_t from;
        uint16_t cls;
        uint32_t to;
    };
    static constexpr Edge EDGES[] = {
        {0, 1, 0},  {0, 5, 1},  {0, 6, 3}, {0, 7, 2}, {0, 9, 2}, {0, 8, 4}, {0, 10, 5},
        {0, 11, 7}, {0, 12, 6}, {1, 2, 0}, {1, 3, 0}, {1, 4, 0}, {2, 2, 1}, {2, 3, 1},
        {2, 4, 1},  {3, 4, 1},  {4, 2, 1}, {4, 3, 1}, {4, 4, 1}, {5, 3, 2}, {5, 4, 2},
        {6, 2, 2},  {7, 2, 2},  {7, 3, 2}, {7, 4, 2},
    };
    Dfa dfa;
    for (const Range& r : RANGES)
        for (int b = r.lo; b <= r.hi; ++b) dfa.byte_classes[b] = r.cls;
    dfa.class_count = 13;
    dfa.transitions.assign(9 * 13, SINK);
    for (const Edge& e : EDGES) dfa.transitions[e.from * 13 + e.cls] = e.to;
    dfa.accept.assign(9, 0);
    dfa.accept[0] = 1;
    return dfa;
}

}  // namespace

uint32_t Dfa::next(uint32_t state, uint8_t byte) const {
    return transitions[position(*this, state, byte_classes[byte])];
}

bool Dfa::accepts(std::string_view bytes) const {
    uint32_t s = 0;
    for (char ch : bytes) s = next(s, static_cast<uint8_t>(ch));
    return s < accept.size() && accept[s] != 0;
}

JointClasses merge_byte_classes(const std::array<uint16_t, 256>& a,
                                const std::array<uint16_t, 256>& b) {
    // At most 256 pairs, so a fixed table at half load numbers them.
    constexpr size_t SLOTS = 512;
    std::array<uint32_t, SLOTS> key{};
    std::array<uint16_t, SLOTS> number{};  // pair number + 1, 0 when free
    JointClasses out;
    for (int byte = 0; byte < 256; ++byte) {
        const uint32_t pair = (uint32_t(a[byte]) << 16) | b[byte];
        MulRotHash h;
        h.add(pair);
        size_t i = h.finish() & (SLOTS - 1);
        while (number[i] != 0 && key[i] != pair) i = (i + 1) & (SLOTS - 1);
        if (number[i] == 0) {
            key[i] = pair;
            out.pairs.emplace_back(a[byte], b[byte]);
            number[i] = static_cast<uint16_t>(out.pairs.size());
        }
        out.byte_classes[byte] = static_cast<uint16_t>(number[i] - 1);
    }
    return out;
}

size_t StatePairQueue::slot_of(uint32_t p, uint32_t q) const {
    MulRotHash h;
    h.add((uint64_t(p) << 32) | q);
    const size_t mask = index_.size() - 1;
    size_t i = h.finish() & mask;
    while (index_[i] != 0) {
        const auto& [sp, sq] = pairs_[index_[i] - 1];
        if (sp == p && sq == q) break;
        i = (i + 1) & mask;
    }
    return i;
}

std::optional<uint32_t> StatePairQueue::find(uint32_t p, uint32_t q) const {
    if (index_.empty()) return std::nullopt;
    const uint32_t v = index_[slot_of(p, q)];
    if (v == 0) return std::nullopt;
    return v - 1;
}

uint32_t StatePairQueue::add(uint32_t p, uint32_t q) {
    if ((pairs_.size() + 1) * 2 > index_.size()) grow();
    const size_t i = slot_of(p, q);
    if (index_[i] != 0) return index_[i] - 1;
    if (pairs_.size() >= UNSEEN) internal_fault("a product numbered every 32-bit state");
    pairs_.emplace_back(p, q);
    index_[i] = static_cast<uint32_t>(pairs_.size());
    return index_[i] - 1;
}

void StatePairQueue::grow() {
    index_.assign(index_.empty() ? 64 : index_.size() * 2, 0);
    const size_t mask = index_.size() - 1;
    for (size_t n = 0; n < pairs_.size(); ++n) {
        MulRotHash h;
        h.add((uint64_t(pairs_[n].first) << 32) | pairs_[n].second);
        size_t i = h.finish() & mask;
        while (index_[i] != 0) i = (i + 1) & mask;
        index_[i] = static_cast<uint32_t>(n + 1);
    }
}

StatePairQueue start_pair_queue() {
    StatePairQueue queue;
    queue.add(0, 0);
    return queue;
}

namespace {

// `minimize_dfa`, counting the refinement's work on `poll` when given: absent once it says stop.
std::optional<Dfa> minimize_dfa_polled(Dfa dfa, InterruptPoll* poll) {
    check_shape(dfa);
    const uint64_t cc = dfa.class_count;
    // Classes renumbered over the bytes that use them, by lowest byte.
    std::vector<uint32_t> used(cc, UNSEEN);
    std::vector<uint64_t> old_of_new;
    std::array<uint16_t, 256> classes{};
    for (int byte = 0; byte < 256; ++byte) {
        uint16_t old = dfa.byte_classes[byte];
        if (used[old] == UNSEEN) {
            used[old] = static_cast<uint32_t>(old_of_new.size());
            old_of_new.push_back(old);
        }
        classes[byte] = static_cast<uint16_t>(used[old]);
    }
    const size_t k = old_of_new.size();
    // States cut down to those reachable from the start, breadth-first.
    std::vector<uint32_t> number(dfa.accept.size(), UNSEEN), order{0};
    number[0] = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        for (uint64_t old : old_of_new) {
            const uint32_t t = dfa.transitions[order[i] * cc + old];
            if (number[t] == UNSEEN) {
                number[t] = static_cast<uint32_t>(order.size());
                order.push_back(t);
            }
        }
    }
    std::vector<uint32_t> rows(order.size() * k);
    std::vector<uint8_t> accept(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        accept[i] = dfa.accept[order[i]] != 0;
        for (size_t c = 0; c < k; ++c)
            rows[i * k + c] = number[dfa.transitions[order[i] * cc + old_of_new[c]]];
    }
    dfa = Dfa{};  // the input is taken over: release it before the refinement allocates
    if (!poll) return from_export(regex::minimize(classes, static_cast<uint16_t>(k), rows, accept));
    std::optional<regex::ExportedDfa> minimal =
        regex::minimize(classes, static_cast<uint16_t>(k), rows, accept, *poll);
    if (!minimal) return std::nullopt;
    return from_export(std::move(*minimal));
}

std::optional<SharedDfa> combine_dfas(const Dfa& a, const Dfa& b, bool meet) {
    InterruptPoll own;
    InterruptPoll& poll = automaton_poll(own);
    std::optional<Dfa> p = product(a, b, meet, poll);
    if (!p) return std::nullopt;
    std::optional<Dfa> minimal = minimize_dfa_polled(std::move(*p), &poll);
    if (!minimal) return std::nullopt;
    return share(std::move(*minimal));
}

}  // namespace

Dfa minimize_dfa(Dfa dfa) { return *minimize_dfa_polled(std::move(dfa), nullptr); }

std::optional<SharedDfa> meet_dfas(const Dfa& a, const Dfa& b) { return combine_dfas(a, b, true); }

std::optional<SharedDfa> join_dfas(const Dfa& a, const Dfa& b) { return combine_dfas(a, b, false); }

SharedDfa complement_dfa(const Dfa& a) {
    check_shape(a);
    Dfa out = a;
    for (uint8_t& acc : out.accept) acc = acc == 0;
    return share(std::move(out));
}

SharedDfa exact_string_dfa(std::string_view bytes) {
    const size_t n = bytes.size();
    if (n + 1 >= UNSEEN) throw std::bad_alloc();  // no automaton of that many states fits
    Dfa dfa;
    uint16_t count = 1;  // class 0: every byte the literal does not use
    for (char ch : bytes) {
        uint16_t& cls = dfa.byte_classes[static_cast<uint8_t>(ch)];
        if (cls == 0) cls = count++;
    }
    dfa.class_count = count;
    const uint32_t dead = static_cast<uint32_t>(n + 1);
    dfa.transitions.assign((n + 2) * count, dead);
    for (size_t i = 0; i < n; ++i)
        dfa.transitions[i * count + dfa.byte_classes[static_cast<uint8_t>(bytes[i])]] =
            static_cast<uint32_t>(i + 1);
    dfa.accept.assign(n + 2, 0);
    dfa.accept[n] = 1;
    return share(minimize_dfa(std::move(dfa)));
}

std::optional<SharedDfa> compile_pattern_dfa(std::string_view text, bool utf8,
                                             InterruptPoll& poll) {
    std::optional<regex::ExportedDfa> exported = regex::compile_pattern_dfa(text, utf8, poll);
    if (!exported) return std::nullopt;
    std::optional<Dfa> minimal = minimize_dfa_polled(from_export(std::move(*exported)), &poll);
    if (!minimal) return std::nullopt;
    return share(std::move(*minimal));
}

std::optional<SharedDfa> compile_pattern_dfa(std::string_view text, bool utf8) {
    InterruptPoll own;
    return compile_pattern_dfa(text, utf8, automaton_poll(own));
}

std::optional<SharedDfa> pattern_dfa(std::string_view pattern, TextMode mode) {
    if (QueryAutomata* scope = QueryAutomata::current()) return scope->pattern_dfa(pattern, mode);
    InterruptPoll own;
    return compile_pattern_dfa(pattern, mode == TextMode::str, own);
}

std::string length_pattern_text(uint64_t n, TextMode unit, LengthBound direction) {
    std::string text = unit == TextMode::str ? UTF8_UNIT : BYTE_UNIT;
    const std::string count = std::to_string(n);
    text += direction == LengthBound::at_most ? "{0," + count + "}" : "{" + count + ",}";
    return text;
}

namespace {

std::optional<SharedDfa> build_length_dfa(uint64_t n, TextMode unit, LengthBound direction,
                                          InterruptPoll& poll) {
    // The automaton of every sequence of units, whose only accepting state is its start: a
    // step into state 0 completes one unit (code points and bytes are prefix-free), any other
    // step stays inside one or leaves for its dead state.
    const Dfa& units = unit == TextMode::str ? *utf8_dfa() : *universal_dfa();
    const size_t u = units.state_count(), c = units.class_count;
    // State (count, position in the unit) is count * u + position; counts run 0..n and stop at
    // n for "at least", and one more unit than n leaves "at most" for the dead state.
    const size_t dead = (size_t(n) + 1) * u;
    Dfa counted;
    counted.byte_classes = units.byte_classes;
    counted.class_count = c;
    counted.transitions.resize((dead + 1) * c);
    counted.accept.assign(dead + 1, 0);
    for (size_t count = 0; count <= n; ++count) {
        if (poll.step(static_cast<uint32_t>(u * c))) return std::nullopt;
        counted.accept[count * u] = direction == LengthBound::at_most || count == n;
        for (size_t at = 0; at < u; ++at) {
            const size_t row = (count * u + at) * c;
            for (size_t k = 0; k < c; ++k) {
                const size_t to = units.transitions[at * c + k];
                size_t next = count * u + to;
                if (to == 0 && count < n) {
                    next = (count + 1) * u;
                } else if (to == 0 && direction == LengthBound::at_most) {
                    next = dead;
                }
                counted.transitions[row + k] = static_cast<uint32_t>(next);
            }
        }
    }
    for (size_t k = 0; k < c; ++k) counted.transitions[dead * c + k] = static_cast<uint32_t>(dead);
    std::optional<Dfa> minimal = minimize_dfa_polled(std::move(counted), &poll);
    // The cap of the pattern engine's export, which this automaton stands for.
    if (!minimal || minimal->state_count() > size_t(MAX_PATTERN_STATES) + 1) return std::nullopt;
    return share(std::move(*minimal));
}

// The length automata built last: relation queries ask about the same few bounds of their
// schemas again and again. A short list searched from end to end, the oldest entry replaced
// first; give-ups of the cap are kept too, as the dearest answers to build, but not a build an
// interrupt stopped, which says nothing of the bound. At most 32 automata of at most 4096 states
// stay alive.
class LengthCache {
public:
    std::optional<SharedDfa> get(uint64_t n, TextMode unit, LengthBound direction) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Entry& e : entries_)
                if (e.filled && e.n == n && e.unit == unit && e.direction == direction)
                    return e.dfa;
        }
        // Built outside the lock: two threads may build one key, and both get the same value.
        InterruptPoll own;
        InterruptPoll& poll = automaton_poll(own);
        if (poll.stopped()) return std::nullopt;
        std::optional<SharedDfa> dfa = build_length_dfa(n, unit, direction, poll);
        if (poll.stopped()) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[next_] = Entry{true, n, unit, direction, dfa};
        next_ = (next_ + 1) % entries_.size();
        return dfa;
    }

private:
    struct Entry {
        bool filled = false;
        uint64_t n = 0;
        TextMode unit = TextMode::str;
        LengthBound direction = LengthBound::at_most;
        std::optional<SharedDfa> dfa;
    };

    std::mutex mutex_;
    std::array<Entry, 32> entries_;
    size_t next_ = 0;
};

}  // namespace

std::optional<SharedDfa> length_pattern(uint64_t n, TextMode unit, LengthBound direction) {
    // Telling the lengths 0..n apart takes n + 1 states: past the cap without building.
    if (n > MAX_PATTERN_STATES) return std::nullopt;
    // Never freed, like the full automata: a thread may still ask while the process exits.
    static LengthCache* const cache = new LengthCache;
    return cache->get(n, unit, direction);
}

SharedDfa universal_dfa() {
    // Never freed: atoms anywhere may still hold it while the process exits.
    static const SharedDfa* const shared = [] {
        Dfa dfa;  // every byte in class 0
        dfa.class_count = 1;
        dfa.transitions = {0};
        dfa.accept = {1};
        return new SharedDfa(share(std::move(dfa)));
    }();
    return *shared;
}

SharedDfa utf8_dfa() {
    static const SharedDfa* const shared = new SharedDfa(share(minimize_dfa(utf8_source())));
    return *shared;
}

bool dfa_is_empty(const Dfa& dfa) {
    const uint64_t c = dfa.class_count;
    // Only the classes some byte falls in are followed: a class no byte reaches spells no
    // string, so a state behind it alone must not count as inhabiting the language. Without
    // classes there are no transitions at all.
    std::vector<uint16_t> classes;
    if (c != 0) {
        classes.assign(dfa.byte_classes.begin(), dfa.byte_classes.end());
        std::sort(classes.begin(), classes.end());
        classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    }
    // Only states below this bound can be expanded without a fault; marking at enqueue visits
    // the states in the same breadth-first order as marking at removal.
    const size_t bound =
        std::max(dfa.accept.size(), c == 0 ? size_t(1) : dfa.transitions.size() / c);
    std::vector<uint8_t> seen(std::max(bound, size_t(1)), 0);
    std::vector<uint32_t> queue{0};
    seen[0] = 1;
    for (size_t i = 0; i < queue.size(); ++i) {
        const uint32_t s = queue[i];
        if (s < dfa.accept.size() && dfa.accept[s] != 0) return false;
        for (uint16_t k : classes) {
            const uint32_t t = dfa.transitions[position(dfa, s, k)];
            if (t >= seen.size()) {
                queue.push_back(t);  // past every row: faults when its turn comes to expand
            } else if (!seen[t]) {
                seen[t] = 1;
                queue.push_back(t);
            }
        }
    }
    return true;
}

bool dfa_eq(const Dfa& a, const Dfa& b) { return &a == &b || a == b; }

std::strong_ordering cmp_dfa(const Dfa& a, const Dfa& b) {
    if (&a == &b) return std::strong_ordering::equal;
    return a <=> b;
}

}  // namespace kestrune::descr
