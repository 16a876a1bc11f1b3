// The single-pass JSON parser, a template over the builder that turns its events into values.
//
// What: one pass over the input bytes that checks the whole grammar and hands every value to a
// builder through a few hooks, so the same grammar feeds two builders: one making Python
// objects (bindings/json/) and one making the native value tree (core/json/tree.h).
//
// Why this shape: exact messages and byte positions are part of the contract, so the grammar
// is ours; a template over the builder lets each builder's hooks inline into the loop, so the
// tree builder pays nothing for the Python one and vice versa. Nesting is handled with an
// explicit stack of open containers (no recursion), so the parser's stack use is a few KiB
// whatever the document, well inside a small thread stack.
//
// Settings: exactly one value with whitespace (space, tab, LF, CR) around it; no NaN or
// Infinity; integers without fraction or exponent are handed over as int64 when they fit and as
// digit text otherwise; other numbers go through std::from_chars (correctly rounded, no
// locale) and a finite overflow is "number out of range" while an underflow gives a signed
// zero; strings must be valid UTF-8 and every \u escape must form a Unicode scalar value, so a
// decoded string is always valid UTF-8; a value at level MAX_NESTING + 1 (the top-level value
// is at level 0) is refused. Positions are the index of the byte that shows the error, or the
// input length when the input ended early.
//
// Strings: the scan looks at 8 bytes at a time for a quote, a backslash, a control byte or a
// non-ASCII byte. A string without escapes is handed over as a view into the input; with
// escapes it is decoded into a scratch buffer that the caller keeps between parses.
//
// Long values: a builder looks at pending signals once per value, but one string or number can
// be tens of megabytes, and going through it byte by byte (escapes, non-ASCII characters,
// digits) takes longer than a signal may wait; so do a few thousand strings of a few kilobytes
// each. So the parser tells the builder once it has gone PROGRESS_BYTES bytes past where it last
// did (`progress`), looking where it goes byte by byte: at each escape or non-ASCII character of
// a string, whatever value it is in, and every PROGRESS_BYTES digits of a number. A run of plain
// ASCII, which the 8-byte scan goes through at memory speed, is looked at where a run of digits
// would be, so only one of hundreds of megabytes is told of more than once. A number of more
// than PROGRESS_BYTES bytes is handed to `std::from_chars` as a short text of the same value
// (`detail::short_number`), since that call goes through every digit it is given.
//
// Limits: the input is addressed with size_t; the 8-byte scan assumes a little-endian target
// (a plain byte loop is used otherwise).
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>

#include "core/json/error.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrune::json {

// Values nested deeper than this many levels below the top-level value are refused.
inline constexpr std::size_t MAX_NESTING = 200;

// The bytes of strings and numbers gone through between two calls of the builder's `progress`.
inline constexpr std::size_t PROGRESS_BYTES = std::size_t{1} << 16;

// A decoded string (or the digit text of a big integer) handed to a builder.
struct Text {
    std::string_view utf8;  // valid UTF-8; may contain NUL characters from \u0000
    bool ascii;             // every byte is below 0x80
    bool stable;            // a view into the input: lives as long as the input does. When false
                            // the view is in the parser's scratch buffer and only lives until the
                            // hook returns: copy it if you keep it.
};

// The builder protocol. Every hook answers true to go on; false aborts the parse with
// ErrorCode::builder_failed (the builder keeps its own reason, e.g. a pending Python exception).
// After a failure no further hook is called; the builder releases partial state itself.
//
// Events, in document order:
//   scalar:  null_value() | bool_value(b) | int64_value(i) | big_int_value(digits)
//            | double_value(d) | string_value(text)
//   array:   array_begin(), then per element: <value events> array_element(), then array_end(n)
//   object:  object_begin(), then per member: object_key(text) <value events> object_value(),
//            then object_end(n)
// A scalar hook or an *_end hook produces "the current value"; array_element and object_value
// take the current value into the innermost open container. `n` counts the elements or
// members as written, repeated keys included. big_int_value gets an optional '-' followed by
// decimal digits without leading zeros, outside the int64 range, never stable and always
// followed by a NUL byte (so it can go straight to a C string-to-integer conversion).
// Besides, progress() comes every PROGRESS_BYTES bytes or so of strings and numbers, also
// within one (its answer false stops the parse too).
template <class B>
concept Builder = requires(B& b, Text t, std::int64_t i, double d, bool f, std::size_t n) {
    { b.null_value() } -> std::same_as<bool>;
    { b.bool_value(f) } -> std::same_as<bool>;
    { b.int64_value(i) } -> std::same_as<bool>;
    { b.big_int_value(t) } -> std::same_as<bool>;
    { b.double_value(d) } -> std::same_as<bool>;
    { b.string_value(t) } -> std::same_as<bool>;
    { b.array_begin() } -> std::same_as<bool>;
    { b.array_element() } -> std::same_as<bool>;
    { b.array_end(n) } -> std::same_as<bool>;
    { b.object_begin() } -> std::same_as<bool>;
    { b.object_key(t) } -> std::same_as<bool>;
    { b.object_value() } -> std::same_as<bool>;
    { b.object_end(n) } -> std::same_as<bool>;
    { b.progress() } -> std::same_as<bool>;
};

// A growable byte buffer reused across parses for decoded strings and big-integer text.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { std::free(data_); }

    char* data() { return data_; }
    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }

    // Room for `extra` more bytes; throws std::bad_alloc when memory runs out (the only exception
    // the parser itself can raise).
    void reserve_more(std::size_t extra) {
        if (cap_ - size_ >= extra) return;
        std::size_t cap = cap_ < 256 ? 256 : cap_ * 2;
        while (cap - size_ < extra) cap *= 2;
        // An empty buffer has nothing to keep: a new one spares copying the old one's bytes.
        if (size_ == 0) {
            std::free(data_);
            data_ = nullptr;
            cap_ = 0;
        }
        char* grown = static_cast<char*>(std::realloc(data_, cap));
        if (grown == nullptr) throw std::bad_alloc();
        data_ = grown;
        cap_ = cap;
    }
    void append_unchecked(const char* p, std::size_t n) {
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    void push_unchecked(char c) { data_[size_++] = c; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

namespace detail {

inline bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10; }

// Space, tab, LF and CR as a bit set over the bytes 0..32.
inline constexpr std::uint64_t SPACE_BITS = (std::uint64_t{1} << ' ') | (std::uint64_t{1} << '\t') |
                                            (std::uint64_t{1} << '\n') | (std::uint64_t{1} << '\r');

inline bool is_space(unsigned char c) { return c <= ' ' && ((SPACE_BITS >> c) & 1) != 0; }

inline const char* skip_space(const char* p, const char* end) {
    while (p < end && is_space(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// -1 for a byte that is not a hex digit.
inline constexpr auto HEX_VALUE = [] {
    struct Table {
        std::int8_t v[256];
    } t{};
    for (int i = 0; i < 256; ++i) t.v[i] = -1;
    for (int i = 0; i < 10; ++i) t.v['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t.v['a' + i] = static_cast<std::int8_t>(10 + i);
        t.v['A' + i] = static_cast<std::int8_t>(10 + i);
    }
    return t;
}();

// One bit (the byte's top bit) per byte that is '"', '\\', below 0x20 or above 0x7F. Borrows
// may flag bytes above a flagged byte, never below it, so the lowest flag is exact.
inline std::uint64_t special_bytes(std::uint64_t x) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    const std::uint64_t quote = x ^ (ONES * '"');
    const std::uint64_t slash = x ^ (ONES * '\\');
    const std::uint64_t control = (x - ONES * 0x20) & ~x;
    const std::uint64_t is_quote = (quote - ONES) & ~quote;
    const std::uint64_t is_slash = (slash - ONES) & ~slash;
    return ((control | is_quote | is_slash) & HIGH) | (x & HIGH);
}

inline bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// Advance to the first special byte at or after p, or to end. Where the vector unit is there, 16
// bytes at a time: its constants live in registers of their own, so the loop costs the same
// whatever the parse around it keeps in the general ones, which an inlined builder fills.
inline const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Compared as signed bytes, those from 0x80 up are below 0x20 too: one comparison finds
        // both the control characters and the bytes that are not ASCII.
        const __m128i special =
            _mm_or_si128(_mm_cmplt_epi8(v, space),
                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        if (mask != 0) return p + std::countr_zero(mask);
        p += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            const std::uint64_t mask = special_bytes(word);
            if (mask != 0) return p + (std::countr_zero(mask) >> 3);
            p += 8;
        }
    }
    while (p < end && !is_special(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Checks one UTF-8 sequence whose lead byte (>= 0x80) is at p. Answers the byte after the
// sequence, or sets `bad` to the first byte that cannot continue a valid sequence (end when
// the input stops inside the sequence).
inline const char* check_utf8(const char* p, const char* end, const char*& bad) {
    const auto lead = static_cast<unsigned char>(p[0]);
    std::size_t more;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (lead < 0xC2) {
        bad = p;
        return nullptr;
    } else if (lead < 0xE0) {
        more = 1;
    } else if (lead < 0xF0) {
        more = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead < 0xF5) {
        more = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        bad = p;
        return nullptr;
    }
    for (std::size_t i = 1; i <= more; ++i) {
        if (p + i >= end) {
            bad = end;
            return nullptr;
        }
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < lo || c > hi) {
            bad = p + i;
            return nullptr;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return p + 1 + more;
}

inline void put_utf8(Scratch& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_unchecked(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_unchecked(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_unchecked(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_unchecked(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_unchecked(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_unchecked(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_unchecked(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_unchecked(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_unchecked(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_unchecked(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Whether a number that std::from_chars found out of range is at least 1 in magnitude
// (an overflow) rather than below the smallest subnormal (an underflow). The text is valid
// JSON number grammar.
inline bool magnitude_at_least_one(const char* p, const char* end) {
    if (*p == '-') ++p;
    long long lead = 0;  // decimal exponent of the first non-zero digit, without the exponent part
    bool found = false;
    const char* q = p;
    std::size_t int_digits = 0;
    while (q < end && is_digit(static_cast<unsigned char>(*q))) ++q, ++int_digits;
    if (*p != '0') {
        lead = static_cast<long long>(int_digits) - 1;
        found = true;
    }
    if (q < end && *q == '.') {
        ++q;
        long long pos = -1;
        while (q < end && is_digit(static_cast<unsigned char>(*q))) {
            if (!found && *q != '0') {
                lead = pos;
                found = true;
            }
            --pos;
            ++q;
        }
    }
    if (!found) return false;  // zero never overflows
    long long exp = 0;
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        bool neg = false;
        if (*q == '+' || *q == '-') neg = *q++ == '-';
        while (q < end && is_digit(static_cast<unsigned char>(*q))) {
            if (exp < 1000000000LL) exp = exp * 10 + (*q - '0');
            ++q;
        }
        if (neg) exp = -exp;
    }
    return lead + exp >= 0;
}

// Where a loop going through one value from p stops to tell the builder of its progress.
inline const char* progress_stop(const char* p, const char* end) {
    return static_cast<std::size_t>(end - p) > PROGRESS_BYTES ? p + PROGRESS_BYTES : end;
}

// The first byte at or after p that is not '0', or end; eight bytes at a time, so a long run of
// zeros goes at memory speed.
inline const char* skip_zeros(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ZEROS = 0x3030303030303030ULL;
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word != ZEROS) return p + (std::countr_zero(word ^ ZEROS) >> 3);
            p += 8;
        }
    }
    while (p < end && *p == '0') ++p;
    return p;
}

// The significant digits the short text of a long number keeps: more than the correctly rounded
// double of a decimal can depend on (a decimal halfway between two doubles has at most 767).
inline constexpr std::size_t SHORT_NUMBER_DIGITS = 800;

// Writes into `out` a short text with the double value of a long number, given by its sign, its
// integer digits [int_begin, int_end), its fraction digits [fraction, fraction_end) (empty
// without a fraction) and its exponent's sign and digits [exponent, exponent_end) (empty
// without one). The text is "0.D" then "e" and the scale: D is the number's first
// SHORT_NUMBER_DIGITS significant digits, and a 1 after them when a later digit is not zero.
// That 1 stands past every digit the rounding looks at and is there exactly when the number
// lies above its cut digits, so the rounding, an overflow and an underflow come out as for the
// whole number. An exponent beyond 10^15 in size is taken as 10^15, far past either end of the
// doubles. Only zeros are gone through byte by byte (`skip_zeros`); the rest is copied or
// skipped whole.
inline void short_number(bool negative, const char* int_begin, const char* int_end,
                         const char* fraction, const char* fraction_end, const char* exponent,
                         const char* exponent_end, Scratch& out) {
    constexpr long long EXPONENT_CAP = 1'000'000'000'000'000LL;
    long long scale = 0;
    if (exponent != exponent_end) {
        const char* q = exponent;
        const bool below = *q == '-';
        if (*q == '+' || *q == '-') ++q;
        for (q = skip_zeros(q, exponent_end); q < exponent_end && scale < EXPONENT_CAP; ++q)
            scale = scale * 10 + (*q - '0');
        scale = std::min(scale, EXPONENT_CAP);
        if (below) scale = -scale;
    }
    // The number is 0.(integer digits, fraction digits) times ten to this.
    scale += static_cast<long long>(int_end - int_begin);
    struct Run {
        const char* p;
        const char* end;
    } runs[2] = {{int_begin, int_end}, {fraction, fraction_end}};
    for (Run& run : runs) {  // leading zeros
        const char* q = skip_zeros(run.p, run.end);
        scale -= q - run.p;
        run.p = q;
        if (q != run.end) break;
    }
    out.clear();
    out.reserve_more(SHORT_NUMBER_DIGITS + 32);
    if (negative) out.push_unchecked('-');
    out.append_unchecked("0.", 2);
    std::size_t left = SHORT_NUMBER_DIGITS;
    for (Run& run : runs) {
        const std::size_t n = std::min(left, static_cast<std::size_t>(run.end - run.p));
        out.append_unchecked(run.p, n);
        run.p += n;
        left -= n;
    }
    if (left == SHORT_NUMBER_DIGITS) {  // every digit is zero
        out.push_unchecked('0');
        return;
    }
    for (const Run& run : runs) {
        if (skip_zeros(run.p, run.end) != run.end) {
            out.push_unchecked('1');
            break;
        }
    }
    out.push_unchecked('e');
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, scale);
    out.append_unchecked(digits, static_cast<std::size_t>(written.ptr - digits));
}

}  // namespace detail

template <Builder B>
class Parser {
public:
    Parser(B& builder, Scratch& scratch) : b_(builder), scratch_(scratch) {}

    // Parses the whole input; the builder's current value is the document on success.
    ParseResult parse(std::string_view input);

private:
    enum : std::uint8_t { IN_ARRAY, IN_OBJECT };

    ParseResult fail(ErrorCode code, const char* at) {
        return {code, static_cast<std::size_t>(at - begin_)};
    }

    // p is just after the opening quote. On success p is after the closing quote.
    ErrorCode parse_string(const char*& p, Text& out, const char*& err);
    ErrorCode decode_escaped(const char* start, const char*& p, bool ascii, Text& out,
                             const char*& err);
    ErrorCode read_hex4(const char*& p, std::uint32_t& cp, const char*& err);
    ErrorCode parse_number(const char*& p, const char*& err);
    struct DigitRun {
        const char* end;      // where the run ends, or where the builder stopped the parse
        std::uint64_t value;  // the run's value from `digits` on, when it has at most 19 digits
        bool ok;
    };
    DigitRun digits_past_stop(const char* digits, const char* p);
    ErrorCode plain_run_past_stop(const char* p, const char*& err);
    bool copy_told(const char* run, std::size_t length);

    B& b_;
    Scratch& scratch_;
    const char* begin_ = nullptr;
    const char* end_ = nullptr;
    // Where the builder last heard of the parse's progress: strings of escapes or non-ASCII
    // characters are gone through byte by byte, and many of them short ones take as long as one
    // long one.
    const char* told_ = nullptr;
    // Where a run of digits, or of a string's plain ASCII, stops to tell the builder of its
    // progress: at most PROGRESS_BYTES past where it last did, never past end_. Kept for the parse
    // rather than set for each value, so a short value's loop compares against it as against end_
    // and costs no more; the rest of the parse can carry it past the stop, so a run checks for
    // that where it stops.
    const char* run_stop_ = nullptr;
};

template <Builder B>
ErrorCode Parser<B>::read_hex4(const char*& p, std::uint32_t& cp, const char*& err) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (p == end_) {
            err = end_;
            return ErrorCode::eof_while_parsing_string;
        }
        const int d = detail::HEX_VALUE.v[static_cast<unsigned char>(*p)];
        if (d < 0) {
            err = p;
            return ErrorCode::invalid_escape;
        }
        v = (v << 4) | static_cast<std::uint32_t>(d);
        ++p;
    }
    cp = v;
    return ErrorCode::none;
}

template <Builder B>
[[gnu::always_inline]] inline ErrorCode Parser<B>::parse_string(const char*& p_ref, Text& out,
                                                                const char*& err) {
    const char* p = p_ref;
    const char* const end = end_;
    const char* start = p;
    bool ascii = true;
    for (;;) {
        p = detail::find_special(p, run_stop_);
        if (p >= run_stop_) [[unlikely]] {
            if (ErrorCode e = plain_run_past_stop(p, err); e != ErrorCode::none) return e;
            continue;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            out = Text{std::string_view(start, static_cast<std::size_t>(p - start)), ascii, true};
            p_ref = p + 1;
            return ErrorCode::none;
        }
        if (c == '\\') {
            p_ref = p;
            return decode_escaped(start, p_ref, ascii, out, err);
        }
        if (c < 0x20) {
            err = p;
            return ErrorCode::control_character_while_parsing_string;
        }
        const char* next = detail::check_utf8(p, end, err);
        if (next == nullptr) {
            return err == end ? ErrorCode::eof_while_parsing_string
                              : ErrorCode::invalid_unicode_code_point;
        }
        ascii = false;
        p = next;
        if (static_cast<std::size_t>(p - told_) >= PROGRESS_BYTES) [[unlikely]] {
            if (!b_.progress()) {
                err = p;
                return ErrorCode::builder_failed;
            }
            told_ = p;
        }
    }
}

template <Builder B>
ErrorCode Parser<B>::decode_escaped(const char* start, const char*& p, bool ascii, Text& out,
                                    const char*& err) {
    // Decoded text is never longer than its source, so each chunk reserves its own length.
    scratch_.clear();
    scratch_.reserve_more(static_cast<std::size_t>(p - start) + 4);
    scratch_.append_unchecked(start, static_cast<std::size_t>(p - start));
    for (;;) {
        // p is at a special byte.
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            out = Text{std::string_view(scratch_.data(), scratch_.size()), ascii, false};
            ++p;
            return ErrorCode::none;
        }
        if (c == '\\') {
            ++p;
            if (p == end_) {
                err = end_;
                return ErrorCode::eof_while_parsing_string;
            }
            scratch_.reserve_more(4);
            char simple = 0;
            switch (*p) {
                case '"':
                    simple = '"';
                    break;
                case '\\':
                    simple = '\\';
                    break;
                case '/':
                    simple = '/';
                    break;
                case 'b':
                    simple = '\b';
                    break;
                case 'f':
                    simple = '\f';
                    break;
                case 'n':
                    simple = '\n';
                    break;
                case 'r':
                    simple = '\r';
                    break;
                case 't':
                    simple = '\t';
                    break;
                case 'u':
                    break;
                default:
                    err = p;
                    return ErrorCode::invalid_escape;
            }
            if (simple != 0) {
                scratch_.push_unchecked(simple);
                ++p;
            } else {
                ++p;
                std::uint32_t cp;
                if (ErrorCode e = read_hex4(p, cp, err); e != ErrorCode::none) return e;
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    // A trailing surrogate with no leading one before it is no character at all.
                    err = p - 1;
                    return ErrorCode::invalid_unicode_code_point;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    for (char want : {'\\', 'u'}) {
                        if (p == end_) {
                            err = end_;
                            return ErrorCode::eof_while_parsing_string;
                        }
                        if (*p != want) {
                            // The string ends right after the leading half: it stands alone.
                            err = p;
                            return *p == '"' && want == '\\'
                                       ? ErrorCode::lone_leading_surrogate_in_hex_escape
                                       : ErrorCode::unexpected_end_of_hex_escape;
                        }
                        ++p;
                    }
                    std::uint32_t low;
                    if (ErrorCode e = read_hex4(p, low, err); e != ErrorCode::none) return e;
                    if (low < 0xDC00 || low > 0xDFFF) {
                        err = p - 1;
                        return ErrorCode::lone_leading_surrogate_in_hex_escape;
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (cp >= 0x80) ascii = false;
                detail::put_utf8(scratch_, cp);
            }
        } else if (c < 0x20) {
            err = p;
            return ErrorCode::control_character_while_parsing_string;
        } else {
            const char* next = detail::check_utf8(p, end_, err);
            if (next == nullptr) {
                return err == end_ ? ErrorCode::eof_while_parsing_string
                                   : ErrorCode::invalid_unicode_code_point;
            }
            ascii = false;
            scratch_.reserve_more(static_cast<std::size_t>(next - p));
            scratch_.append_unchecked(p, static_cast<std::size_t>(next - p));
            p = next;
        }
        const char* run = p;
        for (;;) {
            p = detail::find_special(p, run_stop_);
            if (p < run_stop_) [[likely]]
                break;
            if (ErrorCode e = plain_run_past_stop(p, err); e != ErrorCode::none) return e;
        }
        const auto length = static_cast<std::size_t>(p - run);
        scratch_.reserve_more(length);
        if (length > PROGRESS_BYTES) [[unlikely]] {
            // A run of hundreds of megabytes takes as long to copy as to find: it is copied a
            // piece at a time, telling the builder between two.
            if (!copy_told(run, length)) {
                err = p;
                return ErrorCode::builder_failed;
            }
        } else {
            scratch_.append_unchecked(run, length);
        }
        if (static_cast<std::size_t>(p - told_) >= PROGRESS_BYTES) [[unlikely]] {
            if (!b_.progress()) {
                err = p;
                return ErrorCode::builder_failed;
            }
            told_ = p;
        }
    }
}

// Goes on through a run of digits that began at `digits` and has stopped at p, at or past
// run_stop_ and before end_, telling the builder of its progress at each stop. Comes at most
// once per PROGRESS_BYTES bytes of the document. Out of line, and handing back the whole run, so
// nothing of the digit loops has to outlive a call: in a builder inlined around the parser, that
// kept the number's value out of a register.
template <Builder B>
[[gnu::noinline]] typename Parser<B>::DigitRun Parser<B>::digits_past_stop(const char* digits,
                                                                           const char* p) {
    for (;;) {
        if (!b_.progress()) return {p, 0, false};
        run_stop_ = detail::progress_stop(p, end_);
        while (p < run_stop_ && detail::is_digit(static_cast<unsigned char>(*p))) ++p;
        if (p < run_stop_ || p == end_) break;
    }
    std::uint64_t value = 0;
    if (p - digits <= 19)
        for (const char* d = digits; d < p; ++d)
            value = value * 10 + static_cast<unsigned char>(*d - '0');
    return {p, value, true};
}

// A string's plain ASCII has come to run_stop_ or past it, at p: the input ends there, or the
// builder is told of the progress and the next stop set. Out of line, as `digits_past_stop`.
template <Builder B>
[[gnu::noinline]] ErrorCode Parser<B>::plain_run_past_stop(const char* p, const char*& err) {
    if (p == end_) {
        err = end_;
        return ErrorCode::eof_while_parsing_string;
    }
    if (!b_.progress()) {
        err = p;
        return ErrorCode::builder_failed;
    }
    told_ = p;
    run_stop_ = detail::progress_stop(p, end_);
    return ErrorCode::none;
}

// Appends a long run to the scratch buffer, which has room for it, PROGRESS_BYTES at a time,
// telling the builder of its progress after each; false when the builder stops the parse.
template <Builder B>
[[gnu::noinline]] bool Parser<B>::copy_told(const char* run, std::size_t length) {
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min(length - done, PROGRESS_BYTES);
        scratch_.append_unchecked(run + done, piece);
        done += piece;
        if (!b_.progress()) return false;
    }
    return true;
}

template <Builder B>
ErrorCode Parser<B>::parse_number(const char*& p, const char*& err) {
    const char* start = p;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
        if (p == end_) {
            err = end_;
            return ErrorCode::eof_while_parsing_value;
        }
    }
    const char* digits = p;
    std::uint64_t value = 0;
    if (*p == '0') {
        ++p;
        if (p < end_ && detail::is_digit(static_cast<unsigned char>(*p))) {
            err = p;
            return ErrorCode::invalid_number;
        }
    } else if (detail::is_digit(static_cast<unsigned char>(*p))) {
        // Wraps past 19 digits; such numbers are handed over as text below. The digits go
        // through a local: p is the caller's, in memory the compiler cannot keep in a register
        // across the loop.
        const char* q = p;
        do {
            value = value * 10 + static_cast<unsigned char>(*q - '0');
            ++q;
        } while (q < run_stop_ && detail::is_digit(static_cast<unsigned char>(*q)));
        if (q >= run_stop_ && q != end_) [[unlikely]] {
            const DigitRun run = digits_past_stop(digits, q);
            if (!run.ok) {
                p = err = run.end;
                return ErrorCode::builder_failed;
            }
            q = run.end;
            value = run.value;
        }
        p = q;
    } else {
        err = p;
        return ErrorCode::invalid_number;
    }
    const char* const digits_end = p;
    const std::size_t digit_count = static_cast<std::size_t>(p - digits);
    // A fraction or an exponent needs at least one digit; answers ok or the error at `err`.
    auto digit_run = [&]() {
        if (p == end_) {
            err = end_;
            return ErrorCode::eof_while_parsing_value;
        }
        if (!detail::is_digit(static_cast<unsigned char>(*p))) {
            err = p;
            return ErrorCode::invalid_number;
        }
        const char* q = p;
        while (q < run_stop_ && detail::is_digit(static_cast<unsigned char>(*q))) ++q;
        if (q >= run_stop_ && q != end_) [[unlikely]] {
            const DigitRun run = digits_past_stop(q, q);
            if (!run.ok) {
                p = err = run.end;
                return ErrorCode::builder_failed;
            }
            q = run.end;
        }
        p = q;
        return ErrorCode::none;
    };
    bool is_float = false;
    const char* fraction = p;  // the fraction's digits, [fraction, fraction_end)
    const char* fraction_end = p;
    if (p < end_ && *p == '.') {
        ++p;
        fraction = p;
        if (ErrorCode e = digit_run(); e != ErrorCode::none) return e;
        fraction_end = p;
        is_float = true;
    }
    const char* exponent = p;  // the exponent's sign and digits, [exponent, p)
    if (p < end_ && (*p == 'e' || *p == 'E')) {
        ++p;
        exponent = p;
        if (p < end_ && (*p == '+' || *p == '-')) ++p;
        if (ErrorCode e = digit_run(); e != ErrorCode::none) return e;
        is_float = true;
    }
    if (is_float) {
        const char* text = start;
        const char* text_end = p;
        if (static_cast<std::size_t>(p - start) > PROGRESS_BYTES) [[unlikely]] {
            detail::short_number(negative, digits, digits_end, fraction, fraction_end, exponent, p,
                                 scratch_);
            text = scratch_.data();
            text_end = text + scratch_.size();
        }
        double d = 0;
        const auto r = std::from_chars(text, text_end, d);
        if (r.ec == std::errc::result_out_of_range) {
            if (detail::magnitude_at_least_one(text, text_end)) {
                err = p - 1;  // the number is known to be too large only once it is complete
                return ErrorCode::number_out_of_range;
            }
            d = negative ? -0.0 : 0.0;
        }
        if (!b_.double_value(d)) {
            err = p;
            return ErrorCode::builder_failed;
        }
        return ErrorCode::none;
    }
    if (digit_count <= 19) {  // 19 digits never wrap a uint64
        if (!negative && value <= static_cast<std::uint64_t>(INT64_MAX)) {
            if (!b_.int64_value(static_cast<std::int64_t>(value))) {
                err = p;
                return ErrorCode::builder_failed;
            }
            return ErrorCode::none;
        }
        if (negative && value <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            if (!b_.int64_value(static_cast<std::int64_t>(0 - value))) {
                err = p;
                return ErrorCode::builder_failed;
            }
            return ErrorCode::none;
        }
    }
    const std::size_t n = static_cast<std::size_t>(p - start);
    scratch_.clear();
    scratch_.reserve_more(n + 1);
    for (std::size_t done = 0;;) {  // a long text is copied a piece at a time
        const std::size_t piece = std::min(n - done, PROGRESS_BYTES);
        scratch_.append_unchecked(start + done, piece);
        done += piece;
        if (done == n) break;
        if (!b_.progress()) {
            err = p;
            return ErrorCode::builder_failed;
        }
    }
    scratch_.data()[n] = '\0';
    if (!b_.big_int_value(Text{std::string_view(scratch_.data(), n), true, false})) {
        err = p;
        return ErrorCode::builder_failed;
    }
    return ErrorCode::none;
}

template <Builder B>
ParseResult Parser<B>::parse(std::string_view input) {
    begin_ = input.data();
    end_ = begin_ + input.size();
    told_ = begin_;
    run_stop_ = detail::progress_stop(begin_, end_);
    const char* p = begin_;
    const char* err = nullptr;
    // Open containers: kind and number of elements or members so far.
    std::uint8_t kind[MAX_NESTING + 1];
    std::size_t count[MAX_NESTING + 1];
    std::size_t depth = 0;  // open containers = level of the value about to be parsed
    Text text;

#define KESTRUNE_JSON_BUILD(call)                               \
    do {                                                        \
        if (!(call)) return fail(ErrorCode::builder_failed, p); \
    } while (0)

value:
    p = detail::skip_space(p, end_);
    if (p == end_) return fail(ErrorCode::eof_while_parsing_value, p);
    if (depth > MAX_NESTING) return fail(ErrorCode::recursion_limit_exceeded, p);
    switch (*p) {
        case '"':
            ++p;
            if (ErrorCode e = parse_string(p, text, err); e != ErrorCode::none) return fail(e, err);
            KESTRUNE_JSON_BUILD(b_.string_value(text));
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            if (ErrorCode e = parse_number(p, err); e != ErrorCode::none) return fail(e, err);
            break;
        case 't':
        case 'f':
        case 'n': {
            const std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
            // Compare the last four letters as one word ("true", "alse", "null").
            const char* tail = p + word.size() - 4;
            std::uint32_t have = 0, want;
            if (end_ - p >= static_cast<std::ptrdiff_t>(word.size())) std::memcpy(&have, tail, 4);
            std::memcpy(&want, word.data() + word.size() - 4, 4);
            if (have == want) {
                p += word.size();
            } else {
                for (std::size_t i = 1;; ++i) {
                    if (p + i == end_) return fail(ErrorCode::eof_while_parsing_value, end_);
                    if (p[i] != word[i]) return fail(ErrorCode::expected_ident, p + i);
                }
            }
            if (word[0] == 'n') {
                KESTRUNE_JSON_BUILD(b_.null_value());
            } else {
                KESTRUNE_JSON_BUILD(b_.bool_value(word[0] == 't'));
            }
            break;
        }
        case '[':
            ++p;
            p = detail::skip_space(p, end_);
            if (p == end_) return fail(ErrorCode::eof_while_parsing_list, p);
            KESTRUNE_JSON_BUILD(b_.array_begin());
            if (*p == ']') {
                ++p;
                KESTRUNE_JSON_BUILD(b_.array_end(0));
                break;
            }
            kind[depth] = IN_ARRAY;
            count[depth] = 0;
            ++depth;
            goto value;
        case '{':
            ++p;
            p = detail::skip_space(p, end_);
            if (p == end_) return fail(ErrorCode::eof_while_parsing_object, p);
            if (*p == '}') {
                ++p;
                KESTRUNE_JSON_BUILD(b_.object_begin());
                KESTRUNE_JSON_BUILD(b_.object_end(0));
                break;
            }
            if (*p != '"') return fail(ErrorCode::key_must_be_a_string, p);
            KESTRUNE_JSON_BUILD(b_.object_begin());
            kind[depth] = IN_OBJECT;
            count[depth] = 0;
            ++depth;
            goto key;
        default:
            return fail(ErrorCode::expected_value, p);
    }

done:  // a value is complete: hand it to its container, or finish the document
    if (depth == 0) {
        p = detail::skip_space(p, end_);
        if (p != end_) return fail(ErrorCode::trailing_characters, p);
        return {};
    }
    if (kind[depth - 1] == IN_ARRAY) {
        KESTRUNE_JSON_BUILD(b_.array_element());
        ++count[depth - 1];
        p = detail::skip_space(p, end_);
        if (p == end_) return fail(ErrorCode::eof_while_parsing_list, p);
        if (*p == ',') {
            ++p;
            p = detail::skip_space(p, end_);
            if (p == end_) return fail(ErrorCode::eof_while_parsing_value, p);
            if (*p == ']') return fail(ErrorCode::trailing_comma, p);
            goto value;
        }
        if (*p == ']') {
            ++p;
            --depth;
            KESTRUNE_JSON_BUILD(b_.array_end(count[depth]));
            goto done;
        }
        return fail(ErrorCode::expected_list_comma_or_end, p);
    }
    KESTRUNE_JSON_BUILD(b_.object_value());
    ++count[depth - 1];
    p = detail::skip_space(p, end_);
    if (p == end_) return fail(ErrorCode::eof_while_parsing_object, p);
    if (*p == ',') {
        ++p;
        p = detail::skip_space(p, end_);
        if (p == end_) return fail(ErrorCode::eof_while_parsing_object, p);
        if (*p == '}') return fail(ErrorCode::trailing_comma, p);
        if (*p != '"') return fail(ErrorCode::key_must_be_a_string, p);
        goto key;
    }
    if (*p == '}') {
        ++p;
        --depth;
        KESTRUNE_JSON_BUILD(b_.object_end(count[depth]));
        goto done;
    }
    return fail(ErrorCode::expected_object_comma_or_end, p);

key:  // p is at the opening quote of a key
    ++p;
    if (ErrorCode e = parse_string(p, text, err); e != ErrorCode::none) return fail(e, err);
    KESTRUNE_JSON_BUILD(b_.object_key(text));
    p = detail::skip_space(p, end_);
    if (p == end_) return fail(ErrorCode::eof_while_parsing_object, p);
    if (*p != ':') return fail(ErrorCode::expected_colon, p);
    ++p;
    goto value;

#undef KESTRUNE_JSON_BUILD
}

// Parses `input` with `builder`; `scratch` is reused for decoded strings.
template <Builder B>
ParseResult parse(std::string_view input, B& builder, Scratch& scratch) {
    return Parser<B>(builder, scratch).parse(input);
}

}  // namespace kestrune::json
