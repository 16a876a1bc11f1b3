// Violation records: path copies, the one-line violation text and the default violation.
#include "bindings/check/violation.h"

#include <charconv>

namespace kestrune {

using ir::NodeKind;

Path clone_path(const Path& path) {
    Path out;
    out.reserve(path.size());
    for (const auto& s : path) {
        if (s.tag == PathSegment::Tag::Decimal)
            out.push_back(PathSegment::of_decimal(s.text_view()));
        else
            out.push_back(s);
    }
    return out;
}

namespace {

void append_int(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_uint(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_path(std::string& out, const Path& path) {
    bool first = true;
    for (const auto& s : path) {
        switch (s.tag) {
            case PathSegment::Tag::Text:
                // Keys are written raw: a key holding "." or "[" is not told apart in the text.
                if (!first) out += '.';
                out.append(s.text_view());
                break;
            case PathSegment::Tag::Int:
                out += '[';
                append_int(out, s.int_key);
                out += ']';
                break;
            case PathSegment::Tag::Decimal:
                out += '[';
                out.append(s.text_view());
                out += ']';
                break;
            case PathSegment::Tag::Position:
                out += '[';
                append_uint(out, s.position);
                out += ']';
                break;
        }
        first = false;
    }
}

}  // namespace

std::string path_text(const Path& path) {
    std::string out;
    append_path(out, path);
    return out;
}

std::string violation_text(const Violation& v) {
    std::string out;
    out.reserve(v.expected.size() + v.value.size() + 32);
    if (!v.path.empty()) {
        out += "at ";
        append_path(out, v.path);
        out += ": ";
    }
    out += "expected ";
    out += v.expected;
    out += ", got ";
    out += v.value;
    out += " [";
    out += v.code;
    out += ']';
    return out;
}

const Violation& default_violation() {
    static const Violation shared{{}, "a member of the schema's set", "", "validation_error"};
    return shared;
}

const char* kind_error_code(NodeKind kind) {
    switch (kind) {
        case NodeKind::Nothing:
            return "no_match";
        case NodeKind::None:
            return "none_type";
        case NodeKind::Bool:
            return "bool_type";
        case NodeKind::Int:
            return "int_type";
        case NodeKind::Float:
            return "float_type";
        case NodeKind::Str:
            return "string_type";
        case NodeKind::Bytes:
            return "bytes_type";
        default:
            return "validation_error";
    }
}

}  // namespace kestrune
