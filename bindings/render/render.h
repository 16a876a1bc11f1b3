// Rendering a schema as the annotation that produces it.
#pragma once

#include <string>

#include "bindings/ir/pool.h"
#include "core/ir/finish.h"
#include "core/ir/node.h"

namespace kestrune {

// Never raises: constants whose repr fails are shown by placeholder texts.
std::string render_schema(const ir::SchemaNode& root, const ConstantPool& pool, const ir::Definitions& definitions);

}  // namespace kestrune
