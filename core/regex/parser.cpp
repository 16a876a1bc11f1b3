// Reads a pattern as Python's `re` reads a str pattern, refusing what a linear engine cannot do.
//
// The parser follows the structure of `re`'s own recursive descent closely, because
// "accepts exactly what `re` accepts" is decided by its details: when `{` is a literal,
// which escapes are octal and which are group references, where a `]` closes a class,
// how verbose mode skips space, that global flags must open the pattern. It also keeps
// the two rewrites `re` makes while parsing that change what matches under IGNORECASE:
// a class of one literal becomes that literal, and an alternation whose branches are
// all single characters or classes becomes one class (the class path of `re` folds
// case differently from the literal path for characters beyond the BMP).
// Positions in messages count code points from 0, as `re` counts them.
// The descent is as deep as the groups nest; past `MAX_NESTING` it refuses, and short of it
// the thread's stack floor may stop it first, with `StackExhausted` (core/util/stack.h).
#include <algorithm>
#include <string>

#include "core/regex/ast.h"
#include "core/regex/charset.h"
#include "core/util/stack.h"

namespace kestrune::regex {
namespace {

// Only the flag bits this parser tests itself are defined here; FLAG_IGNORECASE, FLAG_MULTILINE,
// FLAG_DOTALL and FLAG_VERBOSE come from the included headers, and flag_of maps letters onto both
// sets.
constexpr unsigned FLAG_TEMPLATE = 1;
constexpr unsigned FLAG_LOCALE = 4;
constexpr unsigned FLAG_UNICODE = 32;
constexpr unsigned FLAG_ASCII = 256;
// These are the bits that parse_flags refuses to clear after a '-'. The one exception is 'u' in a
// bytes pattern, where clearing it has no effect.
constexpr unsigned TYPE_FLAGS = FLAG_ASCII | FLAG_LOCALE | FLAG_UNICODE;
// These bits may only be turned on by a "(?...)" group that ends at ')' and opens the pattern.
// Setting or clearing them in a scoped "(?...:" group is an error.
constexpr unsigned GLOBAL_FLAGS = 128 | FLAG_TEMPLATE;

// Returns 0 for any character that is not a flag letter. parse_group uses that 0 to decide whether
// "(?" starts a flag group, and parse_flags uses it to reject unknown letters.
unsigned flag_of(char32_t c) {
    switch (c) {
        case 'i':
            return FLAG_IGNORECASE;
        case 'L':
            return FLAG_LOCALE;
        case 'm':
            return FLAG_MULTILINE;
        case 's':
            return FLAG_DOTALL;
        case 'x':
            return FLAG_VERBOSE;
        case 'a':
            return FLAG_ASCII;
        case 't':
            return FLAG_TEMPLATE;
        case 'u':
            return FLAG_UNICODE;
        default:
            return 0;
    }
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_octal(char32_t c) { return c >= '0' && c <= '7'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Builds UTF-8 for error messages. For example, U+00E9 takes the two-byte branch and gives 0xC3
// 0xA9: 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F).
std::string utf8_of(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A token: one character, or a backslash and the character after it.
struct Tok {
    // When `none` is set, the token marks the end of the pattern. It has length 0, so tell() at
    // the end equals the pattern size, and is() never matches it.
    bool none = true;
    bool escaped = false;
    char32_t c = 0;
    // Only an unescaped character matches, so "\\|" and "\\)" never end a branch or a group.
    bool is(char32_t ch) const { return !none && !escaped && c == ch; }
    std::u32string text() const {
        if (none) return {};
        if (escaped) return std::u32string{U'\\', c};
        return std::u32string{c};
    }
    // This is the number of pattern code points the token used. tell() subtracts it from index_ to
    // find where the lookahead token starts.
    size_t len() const { return none ? 0 : (escaped ? 2 : 1); }
};

class Parser {
public:
    // The constructor reads the first token, so next_ always holds one token of lookahead. Every
    // method below relies on that.
    Parser(std::u32string_view s, bool bytes_mode, InterruptPoll* poll)
        : s_(s), bytes_(bytes_mode), poll_(poll) {
        advance();
    }

    // parse_sub returns only at the end of the pattern or at an unmatched ')'. So a token still
    // pending afterwards must be a stray ')', and offset 0 reports its position.
    ParsedPattern run() {
        ParsedPattern out;
        out.seq = parse_sub(false, 0);
        if (!next_.none) error("unbalanced parenthesis", 0);
        out.flags = global_flags_;
        return out;
    }

private:
    std::u32string_view s_;
    bool bytes_;
    // This points just past the lookahead token, not at its start; tell() gives the start.
    size_t index_ = 0;
    Tok next_;
    unsigned global_flags_ = 0;
    int groups_ = 1;
    // Holds the named groups seen so far. It is searched linearly to reject a name used twice.
    std::vector<std::u32string> names_;
    int depth_ = 0;  // groups and classes open around the current point
    StackFloor floor_;
    InterruptPoll* poll_;

    // The reported position is tell() minus `offset`, so callers pass how far back from the
    // lookahead the faulty construct began. Example: for "\\x4", tell() is 3 at the end and offset
    // is 2+1, which reports position 0.
    [[noreturn]] void error(const std::string& msg, size_t offset) {
        throw ParseError{msg + " at position " + std::to_string(tell() - offset)};
    }
    // Unlike error(), this takes an absolute position, because callers record where the construct
    // started before reading it.
    [[noreturn]] void unsupported(const std::string& what, size_t pos) {
        throw ParseError{what + " at position " + std::to_string(pos) +
                         " is not supported: this engine matches in time linear in the text"};
    }
    // Each call is paired with a --depth_ once the group or class closes. On an error the whole
    // parser is abandoned, so no decrement is needed on that path.
    void enter(size_t pos) {
        if (++depth_ > MAX_NESTING)
            throw ParseError{"groups and classes nest deeper than " + std::to_string(MAX_NESTING) +
                             " at position " + std::to_string(pos)};
    }

    // This polls once per token, so a long pattern can be stopped between any two tokens.
    void advance() {
        if (poll_ && poll_->step()) throw CompileInterrupted{};
        if (index_ >= s_.size()) {
            next_ = Tok{};
            return;
        }
        char32_t ch = s_[index_];
        if (ch == '\\') {
            // A backslash that ends the pattern is reported at its own position, the last index.
            if (index_ + 1 >= s_.size())
                throw ParseError{"bad escape (end of pattern) at position " +
                                 std::to_string(s_.size() - 1)};
            next_ = Tok{false, true, s_[index_ + 1]};
            index_ += 2;
        } else {
            if (bytes_ && ch > 0xFF)
                throw ParseError{"character above U+00FF in a bytes pattern at position " +
                                 std::to_string(index_)};
            next_ = Tok{false, false, ch};
            index_ += 1;
        }
        // index_ has already moved past both code points here, so index_ - 1 is the position of
        // the character after the backslash.
        if (bytes_ && next_.escaped && next_.c > 0xFF)
            throw ParseError{"character above U+00FF in a bytes pattern at position " +
                             std::to_string(index_ - 1)};
    }
    size_t tell() const { return index_ - next_.len(); }
    // Rewinds the read position to `i` and re-reads the lookahead. parse_repeat uses it to give
    // back a '{' that turned out not to be a repeat.
    void seek(size_t i) {
        index_ = i;
        advance();
    }
    Tok get() {
        Tok t = next_;
        advance();
        return t;
    }
    bool match(char32_t c) {
        if (next_.is(c)) {
            advance();
            return true;
        }
        return false;
    }
    // Takes up to n unescaped characters that satisfy pred and stops early at an escape or at the
    // end. So with "\\x4g" the caller gets only "4" and reports an incomplete escape.
    std::u32string getwhile(int n, bool (*pred)(char32_t)) {
        std::u32string out;
        for (int i = 0; i < n; ++i) {
            if (next_.none || next_.escaped || !pred(next_.c)) break;
            out += next_.c;
            advance();
        }
        return out;
    }
    // Reads tokens up to an unescaped `term` and consumes the terminator. Escaped tokens keep
    // their backslash, so an identifier check on the result rejects them.
    std::u32string getuntil(char32_t term, const std::string& name) {
        std::u32string out;
        while (true) {
            Tok c = next_;
            advance();
            if (c.none) {
                if (out.empty()) error("missing " + name, 0);
                // Offset out.size() points back to the first character of the unterminated name.
                error(std::string("missing ") + static_cast<char>(term) + ", unterminated name",
                      out.size());
            }
            if (c.is(term)) {
                // After the terminator is consumed, offset 1 points at the terminator itself.
                if (out.empty()) error("missing " + name, 1);
                break;
            }
            out += c.text();
        }
        return out;
    }

    // `c | 0x20` lowercases an ASCII letter, so 'F' and 'f' both give 15; "4F" gives 4*16+15 = 79.
    // The only caller passes exactly two digits, so the result stays below 256.
    static uint32_t hex_value(std::u32string_view h) {
        uint32_t v = 0;
        for (char32_t c : h)
            v = v * 16 + static_cast<uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        return v;
    }

    // \x, \u, \U and \N, shared by both escape readers; false when `c` is none of them.
    bool unicode_escape(char32_t c, uint32_t& out) {
        std::u32string esc{U'\\', c};
        if (c == 'x') {
            auto h = getwhile(2, is_hex);
            if (h.size() != 2) error("incomplete escape " + utf8_of(esc + h), 2 + h.size());
            out = hex_value(h);
            return true;
        }
        if (bytes_ && (c == 'u' || c == 'U' || c == 'N')) return false;
        if (c == 'u' || c == 'U') {
            int n = c == 'u' ? 4 : 8;
            auto h = getwhile(n, is_hex);
            if (static_cast<int>(h.size()) != n)
                error("incomplete escape " + utf8_of(esc + h), 2 + h.size());
            uint64_t v = 0;
            for (char32_t d : h) v = v * 16 + (is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
            // Values past MAX_CODE_POINT are refused. The offset covers the backslash, the letter
            // and the digits read, so the error points at the backslash.
            if (v > MAX_CODE_POINT) error("bad escape " + utf8_of(esc + h), 2 + h.size());
            out = static_cast<uint32_t>(v);
            return true;
        }
        if (c == 'N') {
            if (!match('{')) error("missing {", 0);
            auto name = getuntil('}', "character name");
            auto cp = unicode::lookup_name(utf8_of(name));
            // The offset name.size()+4 covers "\\N{", the name and "}", which points back at the
            // backslash.
            if (!cp) error("undefined character name '" + utf8_of(name) + "'", name.size() + 4);
            out = *cp;
            return true;
        }
        return false;
    }

    // \b is absent from this table because its meaning differs by place: backspace in a class, a
    // boundary outside one.
    static bool simple_escape(char32_t c, uint32_t& out) {
        switch (c) {
            case 'a':
                out = 7;
                return true;
            case 'f':
                out = 12;
                return true;
            case 'n':
                out = 10;
                return true;
            case 'r':
                out = 13;
                return true;
            case 't':
                out = 9;
                return true;
            case 'v':
                out = 11;
                return true;
            case '\\':
                out = '\\';
                return true;
            default:
                return false;
        }
    }
    static bool category_escape(char32_t c, Category& out) {
        switch (c) {
            case 'd':
                out = Category::Digit;
                return true;
            case 'D':
                out = Category::NotDigit;
                return true;
            case 's':
                out = Category::Space;
                return true;
            case 'S':
                out = Category::NotSpace;
                return true;
            case 'w':
                out = Category::Word;
                return true;
            case 'W':
                out = Category::NotWord;
                return true;
            default:
                return false;
        }
    }

    // An escape inside a class: a literal or a category item.
    SetItem class_escape(Tok t) {
        char32_t c = t.c;
        uint32_t v;
        Category cat;
        if (c == 'b') return {SetItem::Literal, 8, 0};
        if (simple_escape(c, v)) return {SetItem::Literal, v, 0};
        if (category_escape(c, cat)) return {SetItem::Category, static_cast<uint32_t>(cat), 0};
        if (unicode_escape(c, v)) return {SetItem::Literal, v, 0};
        if (is_octal(c)) {
            auto more = getwhile(2, is_octal);
            uint32_t val = c - '0';
            for (char32_t d : more) val = val * 8 + (d - '0');
            if (val > 0377)
                error("octal escape value " + utf8_of(std::u32string{U'\\', c} + more) +
                          " outside of range 0-0o377",
                      2 + more.size());
            return {SetItem::Literal, val, 0};
        }
        // Octal digits returned above, so the only digits that reach here are '8' and '9'. They
        // are bad escapes like unknown ASCII letters; any other escaped character, such as "\\]",
        // stands for itself.
        if (is_digit(c) || is_ascii_letter(c)) error("bad escape " + utf8_of(t.text()), 2);
        return {SetItem::Literal, c, 0};
    }

    // An escape outside a class.
    Node escape(Tok t, size_t pos) {
        char32_t c = t.c;
        Node n;
        uint32_t v;
        Category cat;
        auto at = [&](AtKind k) {
            n.kind = Node::At;
            n.at = k;
            return n;
        };
        switch (c) {
            case 'A':
                return at(AtKind::BeginningString);
            case 'Z':
                return at(AtKind::EndString);
            case 'z':
                return at(AtKind::EndString);
            case 'b':
                return at(AtKind::Boundary);
            case 'B':
                return at(AtKind::NonBoundary);
            default:
                break;
        }
        if (category_escape(c, cat)) {
            n.kind = Node::In;
            n.items.push_back({SetItem::Category, static_cast<uint32_t>(cat), 0});
            return n;
        }
        n.kind = Node::Literal;
        if (simple_escape(c, v) || unicode_escape(c, v)) {
            n.cp = v;
            return n;
        }
        // \0 takes at most two more octal digits and is never a group reference. Its value is at
        // most 0o77, so no range check is needed; "\\012" gives 10.
        if (c == '0') {
            auto more = getwhile(2, is_octal);
            uint32_t val = 0;
            for (char32_t d : more) val = val * 8 + (d - '0');
            n.cp = val;
            return n;
        }
        // Three octal digits form an octal escape: "\\101" is 65 and "\\400" (256) is out of
        // range. Anything shorter, or an 8 or 9 among the first two digits as in "\\18", is a
        // group reference and is refused.
        if (is_digit(c)) {
            std::u32string digits{c};
            if (!next_.none && !next_.escaped && is_digit(next_.c)) {
                digits += get().c;
                if (is_octal(digits[0]) && is_octal(digits[1]) && !next_.none && !next_.escaped &&
                    is_octal(next_.c)) {
                    digits += get().c;
                    uint32_t val =
                        (digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0');
                    if (val > 0377)
                        error(
                            "octal escape value \\" + utf8_of(digits) + " outside of range 0-0o377",
                            1 + digits.size());
                    n.cp = val;
                    return n;
                }
            }
            unsupported("backreference \\" + utf8_of(digits), pos);
        }
        // Any other escaped character that is not an ASCII letter is itself, so "\\." is a literal
        // dot.
        if (is_ascii_letter(c)) error("bad escape " + utf8_of(t.text()), 2);
        n.cp = c;
        return n;
    }

    // `first` is true only for the first branch at the top level, the one place global flags may
    // appear. At the top level, verbose is read again after each '|' because a flag group in an
    // earlier branch may have set it.
    Seq parse_sub(bool verbose, int nested) {
        // Each nested group re-enters here through parse_group, so checking the stack floor once
        // per call covers every level.
        floor_.check();
        std::vector<Seq> items;
        while (true) {
            items.push_back(parse(verbose, nested + 1, nested == 0 && items.empty()));
            if (!match('|')) break;
            if (nested == 0) verbose = global_flags_ & FLAG_VERBOSE;
        }
        // A single branch is returned as-is, without a Branch node.
        if (items.size() == 1) return std::move(items[0]);

        Seq sub;
        // Common leading items move out of the alternation.
        while (true) {
            bool all = true;
            const Node* prefix = nullptr;
            for (const auto& it : items) {
                if (it.empty()) {
                    all = false;
                    break;
                }
                if (!prefix)
                    prefix = &it[0];
                else if (!it[0].same_item(*prefix)) {
                    all = false;
                    break;
                }
            }
            if (!all) break;
            sub.push_back(items[0][0]);
            for (auto& it : items) it.erase(it.begin());
        }
        // Alternatives that are each one character or one plain class become one class.
        std::vector<SetItem> set;
        bool as_set = true;
        for (const auto& it : items) {
            if (it.size() != 1) {
                as_set = false;
                break;
            }
            const Node& n = it[0];
            if (n.kind == Node::Literal)
                set.push_back({SetItem::Literal, n.cp, 0});
            else if (n.kind == Node::In && !n.negate)
                set.insert(set.end(), n.items.begin(), n.items.end());
            else {
                as_set = false;
                break;
            }
        }
        Node n;
        if (as_set) {
            n.kind = Node::In;
            n.items = uniq(set);
        } else {
            n.kind = Node::Branch;
            n.branches = std::move(items);
        }
        sub.push_back(std::move(n));
        return sub;
    }

    // Keeps the first occurrence of each item in its original order, finding repeats by linear
    // search.
    static std::vector<SetItem> uniq(const std::vector<SetItem>& in) {
        std::vector<SetItem> out;
        for (const auto& x : in)
            if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
        return out;
    }

    void parse_class(Seq& sub) {
        // This runs after '[' has been consumed, so tell()-1 is the position of the '['. Later
        // "unterminated" errors use offset tell()-here to report that position.
        size_t here = tell() - 1;
        enter(here);
        std::vector<SetItem> set;
        bool negate = match('^');
        while (true) {
            Tok t = get();
            if (t.none) error("unterminated character set", tell() - here);
            // The loop closes only on a ']' that follows at least one item. So "[]a]" holds ']'
            // and 'a', and "[^]]" is everything except ']'.
            if (t.is(']') && !set.empty()) break;
            SetItem code1 = t.escaped ? class_escape(t) : SetItem{SetItem::Literal, t.c, 0};
            // A '-' just before ']' is literal, together with the item before it: "[a-]" is {a,
            // -}. A range needs literal ends in ascending order, so "[\\d-z]" and "[z-a]" are
            // errors.
            if (match('-')) {
                Tok that = get();
                if (that.none) error("unterminated character set", tell() - here);
                if (that.is(']')) {
                    set.push_back(code1);
                    set.push_back({SetItem::Literal, '-', 0});
                    break;
                }
                SetItem code2 =
                    that.escaped ? class_escape(that) : SetItem{SetItem::Literal, that.c, 0};
                std::string msg =
                    "bad character range " + utf8_of(t.text()) + "-" + utf8_of(that.text());
                if (code1.kind != SetItem::Literal || code2.kind != SetItem::Literal)
                    error(msg, t.len() + 1 + that.len());
                if (code2.lo < code1.lo) error(msg, t.len() + 1 + that.len());
                set.push_back({SetItem::Range, code1.lo, code2.lo});
            } else {
                set.push_back(code1);
            }
        }
        --depth_;
        // Duplicates are removed before the single-literal check, so "[aa]" also becomes the
        // literal 'a'.
        set = uniq(set);
        Node n;
        if (set.size() == 1 && set[0].kind == SetItem::Literal) {
            n.kind = negate ? Node::NotLiteral : Node::Literal;
            n.cp = set[0].lo;
        } else {
            n.kind = Node::In;
            n.negate = negate;
            n.items = std::move(set);
        }
        sub.push_back(std::move(n));
    }

    void parse_repeat(Seq& sub, Tok t) {
        // `t` has already been consumed, so `here` is just past the quantifier. For '{' that is
        // the first character after the brace, which seek() returns to.
        size_t here = tell();
        uint32_t lo = 0, hi = REPEAT_UNBOUNDED;
        if (t.c == '?')
            hi = 1;
        else if (t.c == '+')
            lo = 1;
        else if (t.c == '{') {
            if (next_.is('}')) {
                // "{}" is a literal '{'; the '}' after it is read by parse as a literal too.
                sub.push_back(literal('{'));
                return;
            }
            // The value saturates at 2^40, so a long run of digits cannot overflow. Because `hi`
            // is 32-bit, REPEAT_UNBOUNDED is below 2^40, so a saturated count always fails the
            // size check below.
            auto digits = [&](bool& any) {
                uint64_t v = 0;
                any = false;
                while (!next_.none && !next_.escaped && is_digit(next_.c)) {
                    v = std::min<uint64_t>(v * 10 + (get().c - '0'), uint64_t(1) << 40);
                    any = true;
                }
                return v;
            };
            bool has_lo, has_hi;
            // "{n}" sets both bounds to n, "{n,}" leaves hi unbounded, "{,m}" leaves lo at 0, and
            // "{,}" means 0 to unbounded.
            uint64_t vlo = digits(has_lo), vhi = vlo;
            has_hi = has_lo;
            if (match(',')) vhi = digits(has_hi);
            if (!match('}')) {
                sub.push_back(literal('{'));
                // A '{' that never reaches '}', such as "a{1,x", becomes a literal '{', and the
                // text after it is read again as ordinary pattern.
                seek(here);
                return;
            }
            if (has_lo) {
                // A count equal to REPEAT_UNBOUNDED is refused as well, since that value means no
                // upper bound.
                if (vlo >= REPEAT_UNBOUNDED) throw ParseError{"the repetition number is too large"};
                lo = static_cast<uint32_t>(vlo);
            }
            if (has_hi) {
                if (vhi >= REPEAT_UNBOUNDED) throw ParseError{"the repetition number is too large"};
                hi = static_cast<uint32_t>(vhi);
                if (hi < lo) error("min repeat greater than max repeat", tell() - here);
            }
        }
        // Nothing was consumed between the quantifier and here for '*', '+' and '?', so
        // tell()-here+1 points at the quantifier; for '{' it points at the brace.
        if (sub.empty() || sub.back().kind == Node::At)
            error("nothing to repeat", tell() - here + 1);
        // "a**" is refused. "(?:a*)*" is accepted, because the group is still a Group node at this
        // point; groups dissolve only when parse finishes.
        if (sub.back().kind == Node::Repeat) error("multiple repeat", tell() - here + 1);
        Node item = std::move(sub.back());
        sub.pop_back();
        Node r;
        r.kind = Node::Repeat;
        r.min = lo;
        r.max = hi;
        // A plain non-capturing group is repeated through its body directly, so "(?:ab)*" repeats
        // the sequence "ab" and leaves no Group node behind.
        if (item.kind == Node::Group && !item.capture && !item.add_flags && !item.del_flags) {
            r.branches.push_back(std::move(item.branches[0]));
        } else {
            r.branches.push_back(Seq{});
            r.branches[0].push_back(std::move(item));
        }
        if (match('?')) {
            // lazy: the same texts match as a whole
        } else if (next_.is('+')) {
            // next_ is only peeked here; the error reports the position of the '+'.
            unsupported("possessive quantifier", tell());
        }
        sub.push_back(std::move(r));
    }

    static Node literal(uint32_t c) {
        Node n;
        n.kind = Node::Literal;
        n.cp = c;
        return n;
    }

    // The flags of "(?flags)" or "(?flags-flags:"; returns false for global flags.
    bool parse_flags(Tok ch, size_t start, unsigned& add, unsigned& del) {
        auto refuse_type_flag = [&](char32_t c) {
            if (c == 'L' && !bytes_)
                error("bad inline flags: cannot use 'L' flag with a str pattern", 0);
            if (c == 'a' || c == 'L' || c == 'u' || c == 't')
                unsupported(std::string("inline flag '") + static_cast<char>(c) + "'", start);
        };
        // Reports "unknown flag" for anything letter-like, which includes non-ASCII word
        // characters that are neither digits nor '_'. Other characters get the caller's message
        // about the expected delimiter.
        auto unknown = [&](Tok t, const char* otherwise) {
            bool alpha = !t.escaped &&
                         (is_ascii_letter(t.c) || (t.c > 127 && unicode::word().contains(t.c) &&
                                                   !unicode::digit().contains(t.c) && t.c != '_'));
            error(alpha ? "unknown flag" : otherwise, t.len());
        };
        auto known = [](Tok t) { return !t.none && !t.escaped && flag_of(t.c) != 0; };
        if (!ch.is('-')) {
            while (true) {
                refuse_type_flag(ch.c);
                add |= flag_of(ch.c);
                ch = get();
                if (ch.none) error("missing -, : or )", 0);
                if (ch.is(')') || ch.is('-') || ch.is(':')) break;
                if (!known(ch)) unknown(ch, "missing -, : or )");
            }
        }
        if (ch.is(')')) {
            global_flags_ |= add;
            return false;
        }
        // Only scoped groups reach this check, because a ')' already returned above.
        if (add & GLOBAL_FLAGS) error("bad inline flags: cannot turn on global flag", 1);
        if (ch.is('-')) {
            ch = get();
            if (ch.none) error("missing flag", 0);
            if (!known(ch)) unknown(ch, "missing flag");
            while (true) {
                unsigned f = flag_of(ch.c);
                // 'a', 'L' and 'u' cannot be cleared. The one exception, 'u' in a bytes pattern,
                // is dropped by setting f to 0.
                if (f & TYPE_FLAGS) {
                    // A bytes pattern is never Unicode-aware, so turning that off is harmless.
                    if (!(bytes_ && ch.c == 'u'))
                        error("bad inline flags: cannot turn off flags 'a', 'u' and 'L'", 0);
                    f = 0;
                }
                del |= f;
                ch = get();
                if (ch.none) error("missing :", 0);
                if (ch.is(':')) break;
                if (!known(ch)) unknown(ch, "missing :");
            }
        }
        if (del & GLOBAL_FLAGS) error("bad inline flags: cannot turn off global flag", 1);
        // A flag both set and cleared in one group, as in "(?i-i:", is refused.
        if (add & del) error("bad inline flags: flag turned on and off", 1);
        return true;
    }

    // Reads one branch up to '|', ')' or the end. Verbose skipping only applies to tokens read
    // here, so whitespace inside [...] is read by parse_class and kept, and escaped whitespace
    // stays literal.
    Seq parse(bool verbose, int nested, bool first) {
        Seq sub;
        while (true) {
            if (next_.none) break;
            if (next_.is('|') || next_.is(')')) break;
            Tok t = get();
            if (verbose && !t.escaped) {
                char32_t c = t.c;
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
                    continue;
                if (c == '#') {
                    while (true) {
                        Tok x = get();
                        if (x.none || x.is('\n')) break;
                    }
                    continue;
                }
            }
            // This is where token `t` itself began, used for reports about unsupported escapes.
            size_t pos = tell() - t.len();
            if (t.escaped) {
                sub.push_back(escape(t, pos));
                continue;
            }
            switch (t.c) {
                case '[':
                    parse_class(sub);
                    break;
                case '*':
                case '+':
                case '?':
                case '{':
                    parse_repeat(sub, t);
                    break;
                case '.': {
                    Node n;
                    n.kind = Node::Any;
                    sub.push_back(n);
                    break;
                }
                case '^':
                case '$': {
                    Node n;
                    n.kind = Node::At;
                    n.at = t.c == '^' ? AtKind::Beginning : AtKind::End;
                    sub.push_back(n);
                    break;
                }
                case '(':
                    // After a global flag group, verbose is read again, so in "(?x) a b" the
                    // spaces are skipped. This change lasts only for the rest of this branch;
                    // parse_sub reads the flag again for later top-level branches.
                    if (parse_group(sub, verbose, nested, first, pos))
                        verbose = global_flags_ & FLAG_VERBOSE;
                    break;
                default:
                    sub.push_back(literal(t.c));
                    break;
            }
        }
        // Non-capturing groups without flags dissolve into the sequence around them.
        Seq out;
        out.reserve(sub.size());
        for (auto& n : sub) {
            if (n.kind == Node::Group && !n.capture && !n.add_flags && !n.del_flags) {
                for (auto& m : n.branches[0]) out.push_back(std::move(m));
            } else {
                out.push_back(std::move(n));
            }
        }
        return out;
    }

    // Returns true for a group of global flags, which changes how the rest is read.
    bool parse_group(Seq& sub, bool verbose, int nested, bool first, size_t start) {
        bool capture = true;
        unsigned add = 0, del = 0;
        std::u32string name;
        bool named = false;
        if (match('?')) {
            Tok ch = get();
            if (ch.none) error("unexpected end of pattern", 0);
            if (ch.is('P')) {
                if (match('<')) {
                    name = getuntil('>', "group name");
                    if (!unicode::is_identifier(name))
                        error("bad character in group name '" + utf8_of(name) + "'",
                              name.size() + 1);
                    named = true;
                } else if (match('=')) {
                    unsupported("backreference (?P=...)", start);
                } else {
                    Tok c2 = get();
                    if (c2.none) error("unexpected end of pattern", 0);
                    error("unknown extension ?P" + utf8_of(c2.text()), c2.len() + 2);
                }
            } else if (ch.is(':')) {
                capture = false;
            } else if (ch.is('#')) {
                while (true) {
                    if (next_.none) error("missing ), unterminated comment", tell() - start);
                    // Only an unescaped ')' ends the comment, so "\\)" inside it is skipped.
                    if (get().is(')')) break;
                }
                return false;
            } else if (ch.is('=') || ch.is('!')) {
                unsupported("look-ahead assertion", start);
            } else if (ch.is('<')) {
                Tok c2 = get();
                if (c2.none) error("unexpected end of pattern", 0);
                if (!c2.is('=') && !c2.is('!'))
                    error("unknown extension ?<" + utf8_of(c2.text()), c2.len() + 2);
                unsupported("look-behind assertion", start);
            } else if (ch.is('(')) {
                unsupported("conditional group", start);
            } else if (ch.is('>')) {
                unsupported("atomic group", start);
            } else if (!ch.escaped && (flag_of(ch.c) || ch.c == '-')) {
                if (!parse_flags(ch, start, add, del)) {
                    // Several leading flag groups are allowed, as in "(?i)(?m)x", because a flag
                    // group pushes no node and `sub` stays empty.
                    if (!first || !sub.empty())
                        error("global flags not at the start of the expression", tell() - start);
                    return true;
                }
                capture = false;
            } else {
                error("unknown extension ?" + utf8_of(ch.text()), ch.len() + 1);
            }
        }
        // The name is registered before the body is parsed, so reusing it inside its own group, as
        // in "(?P<a>(?P<a>x))", is a redefinition.
        if (capture) {
            if (named) {
                if (std::find(names_.begin(), names_.end(), name) != names_.end())
                    error("redefinition of group name '" + utf8_of(name) + "'", name.size() + 1);
                names_.push_back(name);
            }
            ++groups_;
        }
        enter(start);
        // The body reads in verbose mode if it inherits it or turns it on, unless it turns it off.
        // The other flags stay on the node.
        bool sub_verbose = (verbose || (add & FLAG_VERBOSE)) && !(del & FLAG_VERBOSE);
        Seq body = parse_sub(sub_verbose, nested + 1);
        // Offset tell()-start reports the position of the unclosed '('.
        if (!match(')')) error("missing ), unterminated subpattern", tell() - start);
        --depth_;
        Node n;
        n.kind = Node::Group;
        n.capture = capture;
        n.add_flags = add;
        n.del_flags = del;
        n.branches.push_back(std::move(body));
        sub.push_back(std::move(n));
        return false;
    }
};

}  // namespace

// Builds one Parser per call. Errors surface as the exceptions thrown above, and nothing is caught
// here.
ParsedPattern parse_pattern(std::u32string_view pattern, bool bytes_mode, InterruptPoll* poll) {
    Parser p(pattern, bytes_mode, poll);
    return p.run();
}

}  // namespace kestrune::regex
