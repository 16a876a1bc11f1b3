// The findings tree of collecting walks: building, summaries, dropping repeats, writing out.
#include "bindings/check/report.h"

#include <algorithm>
#include <limits>

#include "core/util/fault.h"
#include "core/util/hash.h"
#include "core/util/probe_table.h"

namespace kestrune {

// Sets the summaries, which only the builders below may write.
struct ReportBuild {
    static void set(ReportNode& n, uint32_t depth, bool severe, bool shallow, uint64_t count) {
        n.depth_ = depth;
        n.severe_ = severe;
        n.shallow_ = shallow;
        n.count_ =
            static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
    }
};

void Report::destroy(ReportNode* node) noexcept {
    // A deep tree is taken apart with a list of its own, not with one frame per level.
    std::vector<ReportNode*> pending{node};
    while (!pending.empty()) {
        ReportNode* n = pending.back();
        pending.pop_back();
        auto release = [&](Report& r) {
            ReportNode* c = std::exchange(r.node_, nullptr);
            if (c && --c->refs_ == 0) pending.push_back(c);
        };
        switch (n->kind()) {
            case ReportNode::Kind::Leaf:
                delete static_cast<ReportLeaf*>(n);
                break;
            case ReportNode::Kind::Step: {
                auto* s = static_cast<ReportStep*>(n);
                release(s->child);
                delete s;
                break;
            }
            case ReportNode::Kind::Join: {
                auto* j = static_cast<ReportJoin*>(n);
                for (Report& p : j->parts) release(p);
                delete j;
                break;
            }
        }
    }
}

Report report_leaf(ViolationCode code, std::string expected, std::string value) {
    auto* leaf = new ReportLeaf();
    leaf->code = code;
    leaf->expected = std::move(expected);
    leaf->value = std::move(value);
    ReportBuild::set(*leaf, 0, is_severe(code), true, 1);
    return Report::adopt(leaf);
}

Report report_leaf_of(ViolationCode code, std::string expected, PyObject* object) {
    auto* leaf = new ReportLeaf();
    leaf->code = code;
    leaf->expected = std::move(expected);
    leaf->object = Py_NewRef(object);
    ReportBuild::set(*leaf, 0, is_severe(code), true, 1);
    return Report::adopt(leaf);
}

Report report_step(PathSegment segment, Report child) {
    if (!child) return {};
    auto* step = new ReportStep();
    step->segment = std::move(segment);
    ReportBuild::set(*step, child->depth() + 1, child->severe(), false, child->count());
    step->child = std::move(child);
    return Report::adopt(step);
}

Report report_join(std::span<const Report> parts) {
    if (parts.empty()) return {};
    if (parts.size() == 1) return parts.front();
    auto* join = new ReportJoin();
    join->parts.assign(parts.begin(), parts.end());
    FindingsSummary s = summarize(parts);
    uint64_t count = 0;
    for (const Report& p : parts) count += p->count();
    ReportBuild::set(*join, s.depth, s.severe, s.shallow, count);
    return Report::adopt(join);
}

Report gather_since(Findings& found, size_t from) {
    if (found.size() <= from) return {};
    if (found.size() == from + 1) return found.back();
    Report joined = report_join(std::span<const Report>(found).subspan(from));
    found.resize(from);
    found.push_back(joined);
    return joined;
}

void nest_since(Findings& found, size_t from, PathSegment segment) {
    if (found.size() <= from) return;
    Report inner = found.size() == from + 1
                       ? std::move(found.back())
                       : report_join(std::span<const Report>(found).subspan(from));
    found.resize(from);
    found.push_back(report_step(std::move(segment), std::move(inner)));
}

FindingsSummary summarize(std::span<const Report> found) {
    FindingsSummary s;
    for (const Report& r : found) {
        s.depth = std::max(s.depth, r->depth());
        s.severe = s.severe || r->severe();
        s.shallow = s.shallow || r->shallow();
    }
    return s;
}

namespace {

// The first child of a node on the way to its first violation.
const Report& first_part(const ReportNode* n) {
    if (n->kind() == ReportNode::Kind::Step) return static_cast<const ReportStep*>(n)->child;
    return static_cast<const ReportJoin*>(n)->parts.front();
}

}  // namespace

const ReportLeaf& first_leaf(const Report& r) {
    const ReportNode* n = r.get();
    while (n->kind() != ReportNode::Kind::Leaf) n = first_part(n).get();
    return *static_cast<const ReportLeaf*>(n);
}

Report first_violation_of(const Report& r) {
    if (!r || r->count() == 1) return r;
    // Down to the first node holding one violation (a leaf holds one, so none is met on the
    // way), then the steps on the way built again around it alone.
    std::vector<const ReportStep*> steps;
    const ReportNode* n = r.get();
    Report inner;
    while (!inner) {
        if (n->kind() == ReportNode::Kind::Step) steps.push_back(static_cast<const ReportStep*>(n));
        const Report& next = first_part(n);
        if (next->count() == 1)
            inner = next;
        else
            n = next.get();
    }
    for (size_t i = steps.size(); i-- > 0;)
        inner = report_step(steps[i]->segment, std::move(inner));
    return inner;
}

// ---------------------------------------------------------------------------------------------
// Writing the violations out

namespace {

bool same_segment(const PathSegment& a, const PathSegment& b) {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
        case PathSegment::Tag::Int:
            return a.int_key == b.int_key;
        case PathSegment::Tag::Position:
            return a.position == b.position;
        default:
            return a.text_view() == b.text_view();
    }
}

// The hash of the path one segment longer than the path of hash `parent`. Keys, positions and
// texts of a path all come from the checked value, so they are hashed under the seed and mixed:
// a linear hash of an integer key would let the sender of a dict pick keys that share slots.
uint64_t path_hash(uint64_t parent, const PathSegment& s, uint64_t seed) {
    SeededHash h(seed);
    h.add(parent);
    h.add(static_cast<uint64_t>(s.tag));
    switch (s.tag) {
        case PathSegment::Tag::Int:
            h.add(static_cast<uint64_t>(s.int_key));
            break;
        case PathSegment::Tag::Position:
            h.add(s.position);
            break;
        default:
            h.add(hash_bytes_word(s.text_view().data(), s.text_view().size(), seed));
            break;
    }
    return h.finish();
}

bool same_violation(const Violation& a, const Violation& b) {
    if (a.code != b.code || a.path.size() != b.path.size() || a.expected != b.expected ||
        a.value != b.value)
        return false;
    for (size_t i = 0; i < a.path.size(); ++i)
        if (!same_segment(a.path[i], b.path[i])) return false;
    return true;
}

// The violations written so far, by a hash of each: only the first of equal ones is kept.
class SeenViolations {
public:
    // Whether `v` (with hash `h`) equals one written before; records it otherwise as `index`.
    bool seen(const std::vector<Violation>& out, const Violation& v, uint64_t h, uint32_t index) {
        auto [slot, fresh] = table_.place(
            h, [&](const Slot& s) { return s.hash_ == h && same_violation(out[s.index], v); });
        if (fresh) *slot = {h, index};
        return !fresh;
    }

private:
    struct Slot {
        uint64_t hash_ = 0;
        uint32_t index = UINT32_MAX;  // into the violations written; UINT32_MAX: free
        bool used() const { return index != UINT32_MAX; }
        uint64_t hash() const { return hash_; }
    };
    ProbeTable<Slot> table_;
};

// Numbers for the paths met while writing, so that a path is one word: the path of a step is
// numbered by the number of its parent's path and its segment. 0 is the empty path. Equal paths
// have equal hashes, so the path's own hash serves as the table's.
class PathNumbers {
public:
    uint32_t child(uint32_t parent, const PathSegment& segment, uint64_t hash) {
        auto [slot, fresh] = table_.place(hash, [&](const Slot& s) {
            return s.hash_ == hash && s.parent == parent && same_segment(*s.segment, segment);
        });
        if (fresh) *slot = {hash, parent, static_cast<uint32_t>(table_.size()), &segment};
        return slot->number;
    }

private:
    struct Slot {
        uint64_t hash_ = 0;
        uint32_t parent = 0;
        uint32_t number = 0;
        const PathSegment* segment = nullptr;  // in a node of the tree being written; null: free
        bool used() const { return segment != nullptr; }
        uint64_t hash() const { return hash_; }
    };
    ProbeTable<Slot> table_;
};

// The shared nodes written so far, each with the path it was written at. Which path numbers
// meet which node is the sender's doing: the pair is hashed under the seed.
class WrittenAt {
public:
    explicit WrittenAt(uint64_t seed) : seed_(seed) {}
    // Whether `node` was written at path `path` before; records it otherwise.
    bool again(const ReportNode* node, uint32_t path) {
        SeededHash h(seed_);
        h.add(reinterpret_cast<uintptr_t>(node));
        h.add(path);
        const uint64_t hash = h.finish();
        auto [slot, fresh] =
            table_.place(hash, [&](const Slot& s) { return s.node == node && s.path == path; });
        if (fresh) *slot = {node, path, hash};
        return !fresh;
    }

private:
    struct Slot {
        const ReportNode* node = nullptr;  // null: free
        uint32_t path = 0;
        uint64_t hash_ = 0;
        bool used() const { return node != nullptr; }
        uint64_t hash() const { return hash_; }
    };
    uint64_t seed_;
    ProbeTable<Slot> table_;
};

}  // namespace

// A node reached again at the same path (two members of an intersection that found the same
// violations below, a report the memo replayed twice) holds only violations written already:
// it is skipped whole, so writing costs the nodes and paths of the tree, not the violations it
// stands for.
std::vector<Violation> write_violations(std::span<const Report> found, bool first_only) {
    std::vector<Violation> out;
    if (found.empty()) return out;
    // Keys, positions and texts come from the checked value: every hash here is seeded.
    const uint64_t seed = process_hash_seed();
    SeenViolations seen;
    PathNumbers numbers;
    WrittenAt written(seed);
    Path path;
    struct Level {
        uint64_t hash;    // of the path so far
        uint32_t number;  // of the path so far
    };
    std::vector<Level> levels{{0, 0}};
    struct Frame {
        const ReportNode* node;
        size_t next;  // the part to visit next (joins), or whether the child was visited (steps)
    };
    std::vector<Frame> stack;
    for (const Report& top : found) {
        stack.push_back({top.get(), 0});
        while (!stack.empty()) {
            Frame& f = stack.back();
            const ReportNode* n = f.node;
            if (f.next == 0 && n->refs_shared() && written.again(n, levels.back().number)) {
                stack.pop_back();
                continue;
            }
            switch (n->kind()) {
                case ReportNode::Kind::Leaf: {
                    const auto& leaf = static_cast<const ReportLeaf&>(*n);
                    if (!leaf.written())
                        internal_fault("a violation was written out before its value text");
                    Violation v;
                    v.path = clone_path(path);
                    v.expected = leaf.expected;
                    v.value = leaf.value;
                    v.code = leaf.code;
                    SeededHash h(seed);
                    h.add(levels.back().hash);
                    h.add(static_cast<uint64_t>(v.code));
                    h.add(hash_bytes_word(v.expected.data(), v.expected.size(), seed));
                    h.add(hash_bytes_word(v.value.data(), v.value.size(), seed));
                    if (!seen.seen(out, v, h.finish(), static_cast<uint32_t>(out.size()))) {
                        out.push_back(std::move(v));
                        if (first_only) return out;
                    }
                    stack.pop_back();
                    break;
                }
                case ReportNode::Kind::Step: {
                    const auto& step = static_cast<const ReportStep&>(*n);
                    if (f.next == 0) {
                        f.next = 1;
                        path.push_back(step.segment);
                        const uint64_t hash = path_hash(levels.back().hash, step.segment, seed);
                        levels.push_back(
                            {hash, numbers.child(levels.back().number, step.segment, hash)});
                        stack.push_back({step.child.get(), 0});
                    } else {
                        path.pop_back();
                        levels.pop_back();
                        stack.pop_back();
                    }
                    break;
                }
                case ReportNode::Kind::Join: {
                    const auto& join = static_cast<const ReportJoin&>(*n);
                    if (f.next < join.parts.size()) {
                        const ReportNode* part = join.parts[f.next++].get();
                        stack.push_back({part, 0});
                    } else {
                        stack.pop_back();
                    }
                    break;
                }
            }
        }
    }
    return out;
}

}  // namespace kestrune
