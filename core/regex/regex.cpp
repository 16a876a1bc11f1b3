// Compiling patterns and matching whole texts: a shared DFA, a per-thread lazy DFA, or simulation.
//
// Most patterns a schema carries have small automata, so compilation tries to build the
// whole DFA at once within the 2 MiB cache budget; it is then immutable, shared by
// every thread, and a match is one table lookup per byte (per two bytes when the automaton
// is small enough to be composed with itself). A pattern whose automaton
// does not fit is matched by a DFA built lazily, in a cache the pattern owns: a match
// borrows one from the pattern's small pool of idle caches (or makes one) and returns it,
// so concurrent matches never share a cache and every cache dies with its pattern, however
// many threads matched it; when that cache has to be flushed
// again and again within one text, the match finishes by NFA simulation. Patterns with
// \b or \B are always simulated: the simulation reads the characters on each side of a
// position from the text itself. Every path is linear in the text: the simulation costs
// at most program size per byte.
//
// Long texts look at the interrupt hook (core/util/interrupt.h) every few thousand bytes
// and answer "no match" when it asks to stop; the host reports why. Compiling counts its work
// on a poll as well: folding case into a wide class, unrolling a counted repeat and building the
// shared DFA each take milliseconds on their own, and a schema may hold hundreds of patterns.
#include "core/regex/regex.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/regex/ast.h"
#include "core/regex/charset.h"
#include "core/regex/dfa.h"
#include "core/regex/program.h"
#include "core/regex/search.h"
#include "core/util/interrupt.h"

namespace kestrune::regex {

std::atomic<size_t> live_lazy_caches_count{0};

// A lazy-DFA cache, counted while it lives.
struct LazyCache : DfaCore {
    explicit LazyCache(const Program& prog) : DfaCore(prog) {
        live_lazy_caches_count.fetch_add(1, std::memory_order_relaxed);
    }
    ~LazyCache() { live_lazy_caches_count.fetch_sub(1, std::memory_order_relaxed); }
};

// The idle lazy-DFA caches of a pattern. A match borrows one (or makes a new one) and gives
// it back; at most MAX_IDLE are kept, so the memory stays bounded by the number of matches
// that ran at once. Destroyed with the pattern. Giving back never allocates.
class LazyPool {
public:
    static constexpr size_t MAX_IDLE = 4;

    std::unique_ptr<LazyCache> take(const Program& prog) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (count_ > 0) return std::move(idle_[--count_]);
        }
        return std::make_unique<LazyCache>(prog);
    }
    void give_back(std::unique_ptr<LazyCache> core) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ < MAX_IDLE) idle_[count_++] = std::move(core);
    }

private:
    std::mutex mutex_;
    std::array<std::unique_ptr<LazyCache>, MAX_IDLE> idle_;
    size_t count_ = 0;
};

struct Regex::Impl {
    Program prog;
    mutable LazyPool lazy;
    bool eager = false;
    std::array<uint8_t, 256> byte_class{};
    uint32_t class_count = 1;
    std::vector<uint32_t> table;  // premultiplied rows
    std::vector<uint8_t> accept;  // per premultiplied offset (no division at the end of a match)
    uint32_t start = 0, dead = 0;
    // The same automaton stepping two bytes at a time, for small automata (empty otherwise).
    // A row holds class_count² columns for byte pairs, then class_count columns for a last
    // odd byte; entries are offsets premultiplied by the row width.
    std::vector<uint32_t> pairs;
    std::array<uint32_t, 256> pair_high{};  // byte class × class_count: the pair column's high part
    std::vector<uint8_t> pair_accept;       // per pair-table offset
    uint32_t pair_start = 0, pair_dead = 0, pair_tail = 0;
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    const Impl& r = *impl_;
    if (!r.eager) return;
    dfa_.byte_class = r.byte_class.data();
    if (!r.pairs.empty()) {
        dfa_.pairs = r.pairs.data();
        dfa_.pair_high = r.pair_high.data();
        dfa_.pair_tail = r.pair_tail;
        dfa_.accept = r.pair_accept.data();
        dfa_.start = r.pair_start;
        dfa_.dead = r.pair_dead;
    } else {
        dfa_.table = r.table.data();
        dfa_.accept = r.accept.data();
        dfa_.start = r.start;
        dfa_.dead = r.dead;
    }
}
Regex::~Regex() = default;

namespace {

constexpr size_t MAX_EXPORT_WORK_BYTES = size_t(8) << 20;
// Larger automata are left to the lazy DFA, so compiling stays quick.
constexpr size_t MAX_SHARED_DFA_BYTES = size_t(512) << 10;
// The two-byte table of a shared DFA stays small enough to live in the data cache.
constexpr size_t MAX_PAIR_TABLE_BYTES = size_t(64) << 10;

// Decodes a pattern; false when it is not valid UTF-8.
bool decode_utf8(std::string_view s, std::u32string& out) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        int n;
        if (c < 0x80)
            cp = c, n = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            cp = c & 0x1F, n = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            cp = c & 0x0F, n = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            cp = c & 0x07, n = 4;
        else
            return false;
        if (i + n > s.size()) return false;
        for (int k = 1; k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out += static_cast<char32_t>(cp);
        i += n;
    }
    return true;
}

// ---- NFA simulation -------------------------------------------------------------------

struct SimScratch {
    std::vector<uint32_t> mark;
    uint32_t gen = 0;
    std::vector<uint32_t> cur, nxt, kernel, stack;
};

uint32_t decode_at(const unsigned char* d, size_t len, size_t pos) {
    uint32_t c = d[pos];
    if (c < 0x80) return c;
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    c &= (0x3F >> (n - 1));
    for (int k = 1; k < n && pos + k < len; ++k) c = (c << 6) | (d[pos + k] & 0x3F);
    return c;
}

bool word_before(const Program& p, const unsigned char* d, size_t pos) {
    if (pos == 0) return false;
    if (!p.utf8) {
        unsigned char c = d[pos - 1];
        return c < 128 && unicode::is_word(c);
    }
    size_t s = pos - 1;
    while (s > 0 && (d[s] & 0xC0) == 0x80) --s;
    return unicode::is_word(decode_at(d, pos, s));
}

bool word_at(const Program& p, const unsigned char* d, size_t len, size_t pos) {
    if (pos >= len) return false;
    if (!p.utf8) return d[pos] < 128 && unicode::is_word(d[pos]);
    return unicode::is_word(decode_at(d, len, pos));
}

bool assertion_holds(const Program& p, uint8_t kind, const unsigned char* d, size_t len,
                     size_t pos) {
    switch (kind) {
        case ASSERT_BEGIN_TEXT:
            return pos == 0;
        case ASSERT_BEGIN_LINE:
            return pos == 0 || d[pos - 1] == '\n';
        case ASSERT_END_TEXT:
            return pos == len;
        case ASSERT_END_LINE:
            return pos == len || d[pos] == '\n';
        case ASSERT_END_TEXT_OPT_NL:
            return pos == len || (pos + 1 == len && d[pos] == '\n');
        case ASSERT_WORD_BOUNDARY:
            return len != 0 && word_before(p, d, pos) != word_at(p, d, len, pos);
        case ASSERT_NOT_WORD_BOUNDARY:
            return len != 0 && word_before(p, d, pos) == word_at(p, d, len, pos);
        default:
            return false;
    }
}

// Follows empty moves from `kernel` at `pos`; leaves the Fan instructions in `out`
// and returns whether Match was reached at the end of the text.
bool sim_closure(const Program& p, SimScratch& sc, const std::vector<uint32_t>& kernel,
                 std::vector<uint32_t>& out, const unsigned char* d, size_t len, size_t pos) {
    if (++sc.gen == 0) {
        std::fill(sc.mark.begin(), sc.mark.end(), 0);
        sc.gen = 1;
    }
    out.clear();
    sc.stack.assign(kernel.rbegin(), kernel.rend());
    bool matched = false;
    while (!sc.stack.empty()) {
        uint32_t pc = sc.stack.back();
        sc.stack.pop_back();
        if (sc.mark[pc] == sc.gen) continue;
        sc.mark[pc] = sc.gen;
        const Inst& in = p.insts[pc];
        switch (in.op) {
            case Op::Match:
                matched |= pos == len;
                break;
            case Op::Fan:
                out.push_back(pc);
                break;
            case Op::Split:
                sc.stack.push_back(in.b);
                sc.stack.push_back(in.a);
                break;
            case Op::Assert:
                if (assertion_holds(p, in.arg, d, len, pos)) sc.stack.push_back(in.a);
                break;
        }
    }
    return matched;
}

bool simulate(const Program& p, const unsigned char* d, size_t len) {
    thread_local SimScratch sc;
    InterruptPoll poll;
    if (sc.mark.size() < p.insts.size()) sc.mark.assign(p.insts.size(), 0), sc.gen = 0;
    sc.kernel.assign(1, p.start);
    bool matched = sim_closure(p, sc, sc.kernel, sc.cur, d, len, 0);
    for (size_t pos = 0; pos < len; ++pos) {
        uint8_t b = d[pos];
        sc.kernel.clear();
        for (uint32_t pc : sc.cur) {
            const Inst& in = p.insts[pc];
            for (uint32_t k = in.a; k < in.b; ++k) {
                const Edge& e = p.edges[k];
                if (b < e.lo) break;
                if (b <= e.hi) {
                    sc.kernel.push_back(e.next);
                    break;
                }
            }
        }
        if (sc.kernel.empty() || poll.step()) return false;
        matched = sim_closure(p, sc, sc.kernel, sc.cur, d, len, pos + 1);
    }
    return matched;
}

// ---- lazy DFA, caches owned by the pattern -----------------------------------------------

constexpr int MAX_RESETS_PER_MATCH = 3;

bool lazy_match(const Regex::Impl& r, const unsigned char* d, size_t len) {
    struct Borrow {
        const Regex::Impl& r;
        std::unique_ptr<LazyCache> core;
        ~Borrow() { r.lazy.give_back(std::move(core)); }
    } borrow{r, r.lazy.take(r.prog)};
    DfaCore* core = borrow.core.get();
    const auto& cls = r.prog.byte_class;
    uint32_t s = core->start(), dead = core->dead();
    int resets = 0;
    InterruptPoll poll;
    for (size_t i = 0; i < len; ++i) {
        uint32_t c = cls[d[i]];
        uint32_t t = core->table()[s + c];
        if (t == DFA_UNKNOWN) {
            t = core->next(s, c);
            if (core->memory() > MAX_CACHE_BYTES) {
                if (++resets > MAX_RESETS_PER_MATCH) return simulate(r.prog, d, len);
                t = core->reset_keeping(t);
                dead = core->dead();
            }
        }
        if (t == dead || poll.step()) return false;
        s = t;
    }
    return core->accepting(s);
}

// A match of a short text is a chain of dependent loads, one per byte; composing the
// automaton with itself halves the chain. Only small automata get the composed table
// (states × (classes² + classes) entries).
void build_pair_table(Regex::Impl& r) {
    const size_t classes = r.class_count;
    const size_t states = r.table.size() / classes;
    const size_t width = classes * classes + classes;
    if (states * width * sizeof(uint32_t) > MAX_PAIR_TABLE_BYTES) return;
    auto state_of = [&](uint32_t offset) { return offset / classes; };
    r.pairs.assign(states * width, 0);
    r.pair_accept.assign(states * width, 0);
    for (size_t st = 0; st < states; ++st) {
        uint32_t* row = &r.pairs[st * width];
        for (size_t c1 = 0; c1 < classes; ++c1) {
            uint32_t mid = r.table[st * classes + c1];
            for (size_t c2 = 0; c2 < classes; ++c2)
                row[c1 * classes + c2] = static_cast<uint32_t>(state_of(r.table[mid + c2]) * width);
            row[classes * classes + c1] = static_cast<uint32_t>(state_of(mid) * width);
        }
        r.pair_accept[st * width] = r.accept[st * classes];
    }
    for (size_t b = 0; b < 256; ++b)
        r.pair_high[b] = static_cast<uint32_t>(r.byte_class[b] * classes);
    r.pair_start = static_cast<uint32_t>(state_of(r.start) * width);
    r.pair_dead = static_cast<uint32_t>(state_of(r.dead) * width);
    r.pair_tail = static_cast<uint32_t>(classes * classes);
}

const char* const INTERRUPTED = "the compile was interrupted";

std::string compile_error(std::string_view pattern, InterruptPoll& poll,
                          std::unique_ptr<Regex::Impl>& out) {
    if (poll.stopped()) return INTERRUPTED;
    std::u32string cps;
    if (!decode_utf8(pattern, cps)) return "the pattern is not valid UTF-8";
    try {
        ParsedPattern parsed = parse_pattern(cps, false, &poll);
        auto impl = std::make_unique<Regex::Impl>();
        impl->prog = compile_program(parsed, true, &poll);
        const Program& p = impl->prog;
        // The lazy DFA must hold at least a handful of states, each as large as the
        // program can make it, within its cache.
        if ((p.insts.size() * 4 + p.class_count * 4 + 64) * 8 > MAX_CACHE_BYTES)
            return "pattern too large: its automaton states do not fit the " +
                   std::to_string(MAX_CACHE_BYTES >> 20) + " MiB matching cache";
        if (!p.has_boundary) {
            DfaCore core(p);
            if (auto table = build_all(core, SIZE_MAX, MAX_SHARED_DFA_BYTES, &poll)) {
                impl->eager = true;
                impl->table = std::move(*table);
                impl->accept.assign(impl->table.size(), 0);
                for (size_t st = 0; st < core.accept().size(); ++st)
                    impl->accept[st * p.class_count] = core.accept()[st];
                impl->class_count = p.class_count;
                impl->byte_class = p.byte_class;
                impl->start = core.start();
                impl->dead = core.dead();
                build_pair_table(*impl);
            } else if (poll.stopped()) {
                return INTERRUPTED;  // not a table too large to share: the build was cut short
            }
        }
        out = std::move(impl);
        return {};
    } catch (const ParseError& e) {
        return e.message;
    } catch (const CompileInterrupted&) {
        return INTERRUPTED;
    }
}

}  // namespace

CompileResult compile_pattern(std::string_view utf8_pattern, InterruptPoll& poll) {
    std::unique_ptr<Regex::Impl> impl;
    CompileResult r;
    r.error = compile_error(utf8_pattern, poll, impl);
    if (r.error.empty()) r.regex = std::make_shared<const Regex>(std::move(impl));
    return r;
}

CompileResult compile_pattern(std::string_view utf8_pattern) {
    InterruptPoll poll;
    return compile_pattern(utf8_pattern, poll);
}

bool Regex::full_match_without_dfa(const unsigned char* d, size_t len) const {
    const Impl& r = *impl_;
    if (r.prog.has_boundary) return simulate(r.prog, d, len);
    return lazy_match(r, d, len);
}

size_t live_lazy_caches() { return live_lazy_caches_count.load(std::memory_order_relaxed); }

bool Regex::full_match_long(const unsigned char* data, size_t len) const {
    if (!dfa_.pairs && !dfa_.table) return full_match_without_dfa(data, len);
    // The shared automaton over chunks of an even number of bytes, asking the interrupt hook
    // between chunks.
    size_t s = dfa_.start;
    const unsigned char* end = data + len;
    while (end - data > static_cast<ptrdiff_t>(LONG_TEXT_CHUNK)) {
        const unsigned char* stop = data + LONG_TEXT_CHUNK;
        if (dfa_.pairs) {
            for (; data != stop; data += 2)
                s = dfa_.pairs[s + dfa_.pair_high[data[0]] + dfa_.byte_class[data[1]]];
        } else {
            for (; data != stop; ++data) s = dfa_.table[s + dfa_.byte_class[*data]];
        }
        if (s == dfa_.dead || interrupt_requested()) return false;
    }
    if (dfa_.pairs) {
        for (; end - data >= 2; data += 2)
            s = dfa_.pairs[s + dfa_.pair_high[data[0]] + dfa_.byte_class[data[1]]];
        if (data != end) s = dfa_.pairs[s + dfa_.pair_tail + dfa_.byte_class[data[0]]];
    } else {
        for (; data != end; ++data) s = dfa_.table[s + dfa_.byte_class[*data]];
    }
    return dfa_.accept[s] != 0;
}

bool ExportedDfa::accepts(const unsigned char* d, size_t len) const {
    uint32_t s = 0;
    for (size_t i = 0; i < len; ++i) s = transitions[size_t(s) * class_count + byte_class[d[i]]];
    return accept[s] != 0;
}

std::optional<ExportedDfa> compile_pattern_dfa(std::string_view utf8_pattern, bool utf8_mode) {
    InterruptPoll poll;
    return compile_pattern_dfa(utf8_pattern, utf8_mode, poll);
}

std::optional<ExportedDfa> compile_pattern_dfa(std::string_view utf8_pattern, bool utf8_mode,
                                               InterruptPoll& poll) {
    if (poll.stopped()) return std::nullopt;
    std::u32string cps;
    if (!decode_utf8(utf8_pattern, cps)) return std::nullopt;
    try {
        ParsedPattern parsed = parse_pattern(cps, !utf8_mode, &poll);
        Program prog = compile_program(parsed, utf8_mode, &poll);
        if (prog.has_boundary) return std::nullopt;
        DfaCore core(prog);
        // Subset states are not the automaton's states: a pattern whose minimal automaton is
        // small may pass through more while it is built. So the state cap applies to the
        // minimal result, and the construction stops at a cap of its own and at a bound on
        // its memory.
        auto table = build_all(core, MAX_EXPORT_WORK_STATES, MAX_EXPORT_WORK_BYTES, &poll);
        if (!table) return std::nullopt;
        const uint32_t cc = prog.class_count;
        std::vector<uint32_t> rows(table->size());
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = (*table)[i] / cc;
        std::array<uint16_t, 256> classes{};
        for (int b = 0; b < 256; ++b) classes[b] = prog.byte_class[b];
        std::optional<ExportedDfa> dfa =
            minimize(classes, static_cast<uint16_t>(cc), rows, core.accept(), poll);
        if (!dfa || dfa->state_count() > MAX_EXPORT_STATES) return std::nullopt;
        return dfa;
    } catch (const ParseError&) {
        return std::nullopt;
    } catch (const CompileInterrupted&) {
        return std::nullopt;
    }
}

std::unique_ptr<SearchAutomaton> search_automaton(std::string_view utf8_pattern) {
    std::u32string cps;
    if (!decode_utf8(utf8_pattern, cps)) return nullptr;
    try {
        Program prog = compile_program(parse_pattern(cps, false), true);
        if (prog.has_boundary) return nullptr;
        return std::make_unique<SearchAutomaton>(std::move(prog));
    } catch (const ParseError&) {
        return nullptr;
    }
}

}  // namespace kestrune::regex
