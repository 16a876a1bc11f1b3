// The quoted form of keys, attribute names and patterns, over a generated table of the
// characters that must not stand raw.
#include "bindings/render/quote.h"

#include <algorithm>
#include <iterator>

namespace kestrune {
namespace {

struct QuoteRange {
    uint32_t lo;
    uint32_t hi;
};

#include "text_tables.inc"

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_code_point_escape(std::string& out, uint32_t cp) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = HEX_DIGITS[cp & 0xF];
        cp >>= 4;
    } while (cp != 0);
    out += "\\u{";
    while (n > 0) out += digits[--n];
    out += '}';
}

// Decodes one code point at `i`, advancing `i`; a malformed or overlong sequence, a surrogate or
// a value above U+10FFFF consumes one byte and answers U+FFFD.
uint32_t next_code_point(std::string_view s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    uint32_t cp;
    uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        uint8_t b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

}  // namespace

bool quote_escapes_code_point(uint32_t cp) {
    // The first range that ends at or after cp is the only one that can hold it.
    const QuoteRange* end = std::end(QUOTE_ESCAPED);
    const QuoteRange* r =
        std::lower_bound(std::begin(QUOTE_ESCAPED), end, cp,
                         [](const QuoteRange& x, uint32_t v) { return x.hi < v; });
    return r != end && r->lo <= cp;
}

void append_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        uint32_t cp = next_code_point(text, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case 0:
                out += "\\0";
                continue;
            default:
                break;
        }
        if (cp >= 0x20 && cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp == 0xFFFD && i - start == 1 && static_cast<uint8_t>(text[start]) >= 0x80) {
            append_code_point_escape(out, 0xFFFD);  // a stray byte: never copy invalid UTF-8 out
        } else if (quote_escapes_code_point(cp)) {
            append_code_point_escape(out, cp);
        } else {
            out.append(text.data() + start, i - start);
        }
    }
    out += '"';
}

std::string quoted_text(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

}  // namespace kestrune
