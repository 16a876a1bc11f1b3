// Turns the parsed pattern into a Thompson NFA over bytes, folding case as `re` does.
//
// Each character-level item (a literal, a class, `.`) first becomes a set of code points
// that already includes everything `re` would let it match under the flags in force,
// IGNORECASE included; the set is then spelt in UTF-8 as a trie of byte ranges (or, for
// a bytes pattern, as one range list). Only whole-text matching is asked of the
// program, so greedy and lazy quantifiers compile alike and alternation order is
// irrelevant: no priorities, no captures. The program is built back to front, each
// piece handed the instruction that follows it, so no patch lists are needed.
// Counted repetition is unrolled; the program-size limit bounds what that can cost.
// Building a character item's byte trie (case folding, UTF-8 splitting) can cost far more
// than emitting it, so each (item, flags) pair is built once per compile and every unrolled
// copy only emits it: compile time stays linear in the program emitted. The build recurses
// as deep as the groups nest and keeps the thread's stack floor (core/util/stack.h).
//
// Linear is still long: folding case into a class as wide as the BMP steps through tens of
// thousands of code points, and unrolling a counted repeat of it emits hundreds of thousands
// of instructions, milliseconds each way. So the code points folded, the copies unrolled and
// the instructions and edges emitted count on an interrupt poll when the caller gives one, and
// the build throws `CompileInterrupted` as soon as it says stop.
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/regex/charset.h"
#include "core/regex/program.h"
#include "core/util/stack.h"

namespace kestrune::regex {
namespace {

unsigned combine_flags(unsigned flags, unsigned add, unsigned del) { return (flags | add) & ~del; }

class Compiler {
public:
    Compiler(bool utf8, InterruptPoll* poll)
        : utf8_(utf8), max_(utf8 ? MAX_CODE_POINT : 0xFF), poll_(poll) {
        prog_.utf8 = utf8;
        prog_.insts.push_back({Op::Match, 0, 0, 0});
    }

    Program run(const ParsedPattern& p) {
        prog_.start = seq(p.seq, p.flags, 0);
        compute_classes();
        return std::move(prog_);
    }

private:
    bool utf8_;
    uint32_t max_;
    Program prog_;
    bool newline_sensitive_ = false;
    StackFloor floor_;
    InterruptPoll* poll_;

    // Counts `steps` steps of work on the poll, when there is one.
    void count(size_t steps) const {
        if (poll_ && poll_->step(static_cast<uint32_t>(std::min<size_t>(steps, UINT32_MAX))))
            throw CompileInterrupted{};
    }

    uint32_t emit(Inst i) {
        count(1);
        if (prog_.bytes() + sizeof(Inst) > MAX_PROGRAM_BYTES) too_big();
        prog_.insts.push_back(i);
        return static_cast<uint32_t>(prog_.insts.size() - 1);
    }
    [[noreturn]] static void too_big() {
        throw ParseError{"pattern too large: its compiled program exceeds " +
                         std::to_string(MAX_PROGRAM_BYTES >> 20) + " MiB"};
    }

    uint32_t seq(const Seq& s, unsigned flags, uint32_t next) {
        floor_.check();
        for (size_t i = s.size(); i-- > 0;) next = node(s[i], flags, next);
        return next;
    }

    uint32_t node(const Node& n, unsigned flags, uint32_t next) {
        switch (n.kind) {
            case Node::Literal:
            case Node::NotLiteral:
            case Node::In:
            case Node::Any:
                return emit_trie(trie_of(n, flags), 0, next);
            case Node::At:
                return assertion(n.at, flags, next);
            case Node::Branch: {
                uint32_t cur = seq(n.branches.back(), flags, next);
                for (size_t i = n.branches.size() - 1; i-- > 0;) {
                    uint32_t s = seq(n.branches[i], flags, next);
                    cur = emit({Op::Split, 0, s, cur});
                }
                return cur;
            }
            case Node::Group:
                return seq(n.branches[0], combine_flags(flags, n.add_flags, n.del_flags), next);
            case Node::Repeat:
                return repeat(n, flags, next);
        }
        return next;
    }

    uint32_t repeat(const Node& n, unsigned flags, uint32_t next) {
        const Seq& body = n.branches[0];
        // Every unrolled copy costs the same, so one copy tells whether the rest fit: a
        // count far past the limit fails at once rather than after 10 MiB of copies.
        uint64_t left = uint64_t(n.min) + (n.max == REPEAT_UNBOUNDED ? 1 : uint64_t(n.max) - n.min);
        auto copy = [&](uint32_t cont) {
            count(1);  // a body that emits nothing still costs its copy
            const size_t before = prog_.bytes();
            uint32_t s = seq(body, flags, cont);
            if (--left > 0 && (prog_.bytes() - before) * left > MAX_PROGRAM_BYTES - prog_.bytes())
                too_big();
            return s;
        };
        uint32_t cur;
        if (n.max == REPEAT_UNBOUNDED) {
            uint32_t loop = emit({Op::Split, 0, 0, next});
            uint32_t s = copy(loop);
            prog_.insts[loop].a = s;
            cur = loop;
        } else {
            cur = next;
            for (uint32_t k = n.min; k < n.max; ++k) {
                uint32_t s = copy(cur);
                cur = emit({Op::Split, 0, s, next});
            }
        }
        for (uint32_t k = 0; k < n.min; ++k) cur = copy(cur);
        return cur;
    }

    uint32_t assertion(AtKind at, unsigned flags, uint32_t next) {
        uint8_t kind = 0;
        bool multiline = flags & FLAG_MULTILINE;
        switch (at) {
            case AtKind::Beginning:
                kind = multiline ? ASSERT_BEGIN_LINE : ASSERT_BEGIN_TEXT;
                break;
            case AtKind::BeginningString:
                kind = ASSERT_BEGIN_TEXT;
                break;
            case AtKind::End:
                kind = multiline ? ASSERT_END_LINE : ASSERT_END_TEXT_OPT_NL;
                break;
            case AtKind::EndString:
                kind = ASSERT_END_TEXT;
                break;
            case AtKind::Boundary:
                kind = ASSERT_WORD_BOUNDARY;
                break;
            case AtKind::NonBoundary:
                kind = ASSERT_NOT_WORD_BOUNDARY;
                break;
        }
        if (kind == ASSERT_BEGIN_TEXT) prog_.uses_start_ctx = true;
        if (kind == ASSERT_BEGIN_LINE) prog_.uses_start_ctx = prog_.uses_line_ctx = true;
        if (kind == ASSERT_BEGIN_LINE || kind == ASSERT_END_LINE || kind == ASSERT_END_TEXT_OPT_NL)
            newline_sensitive_ = true;
        if (kind == ASSERT_WORD_BOUNDARY || kind == ASSERT_NOT_WORD_BOUNDARY)
            prog_.has_boundary = true;
        return emit({Op::Assert, kind, next, 0});
    }

    // ---- character sets, as `re` folds case -------------------------------------------

    bool ascii_cased(uint32_t c) const {
        return c < 128 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    }
    uint32_t ascii_lower(uint32_t c) const { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

    CharSet category(Category c) const {
        CharSet s;
        if (utf8_) {
            switch (c) {
                case Category::Digit:
                case Category::NotDigit:
                    s = unicode::digit();
                    break;
                case Category::Space:
                case Category::NotSpace:
                    s = unicode::space();
                    break;
                case Category::Word:
                case Category::NotWord:
                    s = unicode::word();
                    break;
            }
        } else {
            switch (c) {
                case Category::Digit:
                case Category::NotDigit:
                    s.add('0', '9');
                    break;
                case Category::Space:
                case Category::NotSpace:
                    s.add(' ');
                    s.add('\t', '\r');
                    break;
                case Category::Word:
                case Category::NotWord:
                    s.add('0', '9');
                    s.add('A', 'Z');
                    s.add('a', 'z');
                    s.add('_');
                    break;
            }
        }
        if (c == Category::NotDigit || c == Category::NotSpace || c == Category::NotWord)
            return s.complement(max_);
        return s;
    }

    // {lower(x) for x in [lo, hi]} plus the extra cases of each of those.
    void add_lowered(CharSet& m, uint32_t lo, uint32_t hi) const {
        if (!utf8_) {
            for (uint32_t x = lo; x <= hi; ++x) m.add(ascii_lower(x));
            return;
        }
        CharSet range = CharSet::of_range(lo, hi);
        CharSet lowered;
        for (const auto& r : range.runs()) {
            for (uint32_t x = r.lo;; ++x) {
                count(1);
                uint32_t l = unicode::to_lower(x);
                lowered.add(l);
                if (x == r.hi) break;
                // Skip quickly over long runs without case.
                if (!unicode::any_cased(x + 1, r.hi)) {
                    lowered.add(x + 1, r.hi);
                    break;
                }
            }
        }
        uint32_t extra[2];
        count(lowered.runs().size());
        for (const auto& r : lowered.runs()) {
            // The extra cases are few; look each key up only when its run could hold it.
            for (uint32_t k : EXTRA_KEYS) {
                if (k >= r.lo && k <= r.hi) {
                    int n = unicode::extra_cases(k, extra);
                    for (int i = 0; i < n; ++i) m.add(extra[i]);
                }
            }
        }
        m.add(lowered);
    }

    static inline const std::vector<uint32_t> EXTRA_KEYS = [] {
        std::vector<uint32_t> keys;
        uint32_t tmp[2];
        for (uint32_t c = 0; c <= 0xFFFF; ++c)
            if (unicode::extra_cases(c, tmp)) keys.push_back(c);
        return keys;
    }();

    CharSet lower_preimage(const CharSet& s) const {
        if (utf8_) return unicode::lower_preimage(s);
        CharSet out;
        for (uint32_t d = 0; d <= 0xFF; ++d)
            if (s.contains(ascii_lower(d))) out.add(d);
        return out;
    }

    CharSet literal_set(uint32_t c, unsigned flags) const {
        CharSet s;
        if (!(flags & FLAG_IGNORECASE)) {
            s.add(c);
            return s;
        }
        if (!utf8_) {
            if (ascii_cased(c)) {
                s.add(ascii_lower(c));
                s.add(ascii_lower(c) - 32);
            } else {
                s.add(c);
            }
            return s;
        }
        if (!unicode::is_cased(c)) {
            s.add(c);
            return s;
        }
        uint32_t lo = unicode::to_lower(c);
        CharSet keys;
        keys.add(lo);
        uint32_t extra[2];
        int n = unicode::extra_cases(lo, extra);
        for (int i = 0; i < n; ++i) keys.add(extra[i]);
        return unicode::lower_preimage(keys);
    }

    CharSet class_set(const Node& n, unsigned flags) const {
        bool icase = flags & FLAG_IGNORECASE;
        CharSet m;     // what `re` puts in its charmap
        CharSet tail;  // literals and ranges `re` tests outside the charmap
        CharSet cats;
        bool hascased = false;
        for (const auto& it : n.items) {
            count(1);
            switch (it.kind) {
                case SetItem::Literal:
                    if (!icase) {
                        m.add(it.lo);
                    } else if (!utf8_) {
                        m.add(ascii_lower(it.lo));
                        hascased |= ascii_cased(it.lo);
                    } else {
                        uint32_t lo = unicode::to_lower(it.lo);
                        if (lo > 0xFFFF) {
                            // Beyond the charmap: compared with the lowered text as written.
                            tail.add(it.lo);
                            hascased = true;
                        } else {
                            add_lowered(m, it.lo, it.lo);
                            hascased |= unicode::is_cased(it.lo);
                        }
                    }
                    break;
                case SetItem::Range:
                    if (!icase) {
                        m.add(it.lo, it.hi);
                    } else if (!utf8_) {
                        add_lowered(m, it.lo, it.hi);
                        for (uint32_t x = it.lo; x <= it.hi; ++x) hascased |= ascii_cased(x);
                    } else if (it.hi > 0xFFFF) {
                        if (it.lo <= 0xFFFF) add_lowered(m, it.lo, 0xFFFF);
                        // The lowered text matches when it, or its upper case, is in range.
                        CharSet r = CharSet::of_range(it.lo, it.hi);
                        tail.add(r);
                        tail.add(unicode::upper_preimage(r));
                        hascased = true;
                    } else {
                        add_lowered(m, it.lo, it.hi);
                        hascased |= unicode::any_cased(it.lo, it.hi);
                    }
                    break;
                case SetItem::Category:
                    cats.add(category(static_cast<Category>(it.lo)));
                    break;
            }
        }
        CharSet s;
        if (icase && hascased) {
            CharSet lowered;
            lowered.add(m);
            lowered.add(tail);
            lowered.add(cats);
            count(lowered.runs().size());
            s = lower_preimage(lowered);
        } else {
            s.add(m);
            s.add(cats);
        }
        if (n.negate) return s.complement(max_);
        return s;
    }

    CharSet charset_of(const Node& n, unsigned flags) const {
        switch (n.kind) {
            case Node::Literal:
                return literal_set(n.cp, flags);
            case Node::NotLiteral:
                return literal_set(n.cp, flags).complement(max_);
            case Node::Any: {
                CharSet s = CharSet::of_range(0, max_);
                if (!(flags & FLAG_DOTALL)) {
                    CharSet nl;
                    nl.add('\n');
                    s = nl.complement(max_);
                }
                return s;
            }
            default:
                return class_set(n, flags);
        }
    }

    // ---- byte encoding --------------------------------------------------------------

    struct Trie {
        struct E {
            uint8_t lo, hi;
            int child;  // -1: the last byte
        };
        std::vector<std::vector<E>> nodes{1};
        void insert(const uint8_t (*seq)[2], int n) {
            int cur = 0;
            for (int i = 0; i < n; ++i) {
                bool last = i == n - 1;
                int found = -2;
                for (auto& e : nodes[cur])
                    if (e.lo == seq[i][0] && e.hi == seq[i][1] && (e.child == -1) == last)
                        found = e.child;
                if (found == -2) {
                    found = last ? -1 : static_cast<int>(nodes.size());
                    if (!last) nodes.emplace_back();
                    nodes[cur].push_back({seq[i][0], seq[i][1], found});
                }
                cur = found;
            }
        }
    };
    std::map<std::pair<const Node*, unsigned>, Trie> tries_;  // see `trie_of`

    static int utf8_encode(uint32_t c, uint8_t out[4]) {
        if (c < 0x80) {
            out[0] = static_cast<uint8_t>(c);
            return 1;
        }
        if (c < 0x800) {
            out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
            out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            return 2;
        }
        if (c < 0x10000) {
            out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
            out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
            out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            return 3;
        }
        out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
        out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 4;
    }

    // Splits [lo, hi] (one encoded length) into ranges whose bytes vary independently.
    static void utf8_split(uint32_t lo, uint32_t hi, Trie& trie) {
        uint8_t a[4], b[4];
        int n = utf8_encode(lo, a);
        for (int i = 1; i < n; ++i) {
            uint32_t m = (1u << (6 * i)) - 1;
            if ((lo & ~m) != (hi & ~m)) {
                if ((lo & m) != 0) {
                    utf8_split(lo, lo | m, trie);
                    utf8_split((lo | m) + 1, hi, trie);
                    return;
                }
                if ((hi & m) != m) {
                    utf8_split(lo, (hi & ~m) - 1, trie);
                    utf8_split(hi & ~m, hi, trie);
                    return;
                }
            }
        }
        utf8_encode(hi, b);
        uint8_t seq[4][2];
        for (int i = 0; i < n; ++i) {
            seq[i][0] = a[i];
            seq[i][1] = b[i];
        }
        trie.insert(seq, n);
    }

    uint32_t emit_trie(const Trie& t, int node, uint32_t next) {
        std::vector<Edge> edges;
        for (const auto& e : t.nodes[node])
            edges.push_back({e.lo, e.hi, e.child < 0 ? next : emit_trie(t, e.child, next)});
        count(edges.size());
        if (prog_.bytes() + edges.size() * sizeof(Edge) > MAX_PROGRAM_BYTES) too_big();
        std::sort(edges.begin(), edges.end(),
                  [](const Edge& x, const Edge& y) { return x.lo < y.lo; });
        uint32_t begin = static_cast<uint32_t>(prog_.edges.size());
        prog_.edges.insert(prog_.edges.end(), edges.begin(), edges.end());
        return emit({Op::Fan, 0, begin, static_cast<uint32_t>(prog_.edges.size())});
    }

    // The byte trie of a character item under `flags`, built on its first use.
    const Trie& trie_of(const Node& n, unsigned flags) {
        auto [it, fresh] = tries_.try_emplace({&n, flags});
        if (fresh) it->second = build_trie(charset_of(n, flags));
        return it->second;
    }

    Trie build_trie(const CharSet& s) const {
        Trie trie;
        if (!utf8_) {
            for (const auto& r : s.runs()) {
                if (r.lo > 0xFF) break;
                uint8_t seq[1][2] = {{static_cast<uint8_t>(r.lo),
                                      static_cast<uint8_t>(std::min<uint32_t>(r.hi, 0xFF))}};
                trie.insert(seq, 1);
            }
        } else {
            static const uint32_t bounds[][2] = {
                {0, 0x7F}, {0x80, 0x7FF}, {0x800, 0xFFFF}, {0x10000, 0x10FFFF}};
            for (const auto& r : s.runs()) {
                for (const auto& bd : bounds) {
                    uint32_t lo = std::max(r.lo, bd[0]), hi = std::min(r.hi, bd[1]);
                    if (lo > hi) continue;
                    // Surrogates have no UTF-8 encoding, so no valid text holds them.
                    if (lo <= 0xDFFF && hi >= 0xD800) {
                        if (lo < 0xD800) utf8_split(lo, 0xD7FF, trie);
                        if (hi > 0xDFFF) utf8_split(0xE000, hi, trie);
                    } else {
                        utf8_split(lo, hi, trie);
                    }
                }
            }
        }
        return trie;
    }

    void compute_classes() {
        std::array<bool, 257> cut{};
        for (const auto& e : prog_.edges) {
            cut[e.lo] = true;
            cut[e.hi + 1] = true;
        }
        if (newline_sensitive_) {
            cut['\n'] = true;
            cut['\n' + 1] = true;
        }
        uint16_t k = 0;
        prog_.class_rep.clear();
        for (int b = 0; b < 256; ++b) {
            if (b > 0 && cut[b]) ++k;
            if (prog_.class_rep.size() <= k) prog_.class_rep.push_back(static_cast<uint8_t>(b));
            prog_.byte_class[b] = static_cast<uint8_t>(k);
        }
        prog_.class_count = static_cast<uint16_t>(k + 1);
    }
};

}  // namespace

Program compile_program(const ParsedPattern& parsed, bool utf8, InterruptPoll* poll) {
    Compiler c(utf8, poll);
    return c.run(parsed);
}

}  // namespace kestrune::regex
