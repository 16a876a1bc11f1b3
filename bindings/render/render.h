// Rendering a schema as the annotation that produces it, and the short texts messages use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/ir/pool.h"
#include "core/ir/finish.h"
#include "core/ir/node.h"

namespace kestrune {

// The deepest nesting level rendered; a node below it reads "<...>".
inline constexpr uint64_t RENDER_DEPTH_LIMIT = 200;

// The binders of `recursive(lambda X: ...)` open around the node being rendered, keyed by
// definition index. A handful at most are open at once, so a vector searched from the end is
// the cheapest map.
class BinderNames {
public:
    const std::string* find(uint64_t definition) const;
    void insert(uint64_t definition, std::string name) {
        entries_.emplace_back(definition, std::move(name));
    }
    void remove(uint64_t definition);
    size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<uint64_t, std::string>> entries_;
};

// The annotation text of `node` at nesting `depth`. Never fails: constants whose repr fails,
// indices out of range and depth past the limit have placeholder texts.
std::string render_schema(const ir::SchemaNode& node, const ConstantPool& pool,
                          const ir::Definitions& definitions, BinderNames& binder_names,
                          uint64_t depth);
// A whole schema from its root: depth 0, no binder open (the validator's repr).
std::string render_schema(const ir::SchemaNode& root, const ConstantPool& pool,
                          const ir::Definitions& definitions);

// Member lists of a union or intersection, the declared fields of a record, and the members of
// a class-form intersection other than its instance and its sequence or object member; each
// child at `depth` + 1, texts in member order.
std::vector<std::string> render_node_list(std::span<const ir::SchemaNode> nodes,
                                          const ConstantPool& pool,
                                          const ir::Definitions& definitions,
                                          BinderNames& binder_names, uint64_t depth);
std::vector<std::string> render_record_fields(std::span<const ir::RecordField> fields,
                                              const ConstantPool& pool,
                                              const ir::Definitions& definitions,
                                              BinderNames& binder_names, uint64_t depth);
std::vector<std::string> render_extra_members(std::span<const ir::SchemaNode> members,
                                              const ConstantPool& pool,
                                              const ir::Definitions& definitions,
                                              BinderNames& binder_names, uint64_t depth);

// The short name of a node's kind in messages ("int", "tuple", "dict", ...); a refinement is
// named by its base.
const char* kind_display_name(const ir::SchemaNode& node);

// For an intersection that is the compiled form of a class (one instance member and one
// object member, or a named tuple's class and one tuple member; anything else besides), the
// pool index of that class.
std::optional<uint64_t> intersection_instance_form(const ir::SchemaNode& node,
                                                   const ConstantPool& pool);

// The bounded text of pooled constant `index` ("<unknown>" past the pool's end); never fails.
std::string pool_constant_text(const ConstantPool& pool, uint64_t index);
// The name of pooled class `index` ("<unknown>" past the pool's end); never fails.
std::string pool_class_name(const ConstantPool& pool, uint64_t index);

// "X", "Y", "Z", then "T3", "T4", ...
std::string binder_name(size_t n);

}  // namespace kestrune
