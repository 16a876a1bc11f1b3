// Rendering a schema as the annotation that produces it. Only the leaf kinds so far.
#include "bindings/render/render.h"

namespace kestrune {

std::string render_schema(const ir::SchemaNode& root, const ConstantPool&, const ir::Definitions&) {
    switch (root.kind) {
        case ir::NodeKind::Anything:
            return root.flag ? "Any" : "anything";
        case ir::NodeKind::Nothing:
            return "nothing";
        default:
            return "<schema>";
    }
}

}  // namespace kestrune
