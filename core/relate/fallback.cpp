// Query drivers: the structural procedures, then the descriptor stage.
#include "core/relate/fallback.h"

#include "core/relate/inhabit.h"
#include "core/relate/subtype.h"

namespace kestrune::relate {

bool decide_is_empty(const ir::SchemaNode& node, Oracle& oracle, DefinitionsView definitions) {
    WorkBudget budget;
    RelationContext ctx{oracle, definitions, budget};
    switch (inhabited_fresh(node, ctx)) {
        case Inhabitation::empty:
            return true;
        case Inhabitation::inhabited:
            return false;
        default:
            return tables_show_empty(node, oracle, definitions);
    }
}

bool tables_show_empty(const ir::SchemaNode&, Oracle&, DefinitionsView) {
    // No translation into descriptor tables exists yet, so nothing is shown empty here.
    return false;
}

Decision decide_inclusion_by_tables(const ir::SchemaNode&, const ir::SchemaNode&, Oracle&,
                                    DefinitionsView) {
    // No translation into descriptor tables exists yet, so the tables decide nothing.
    return Decision::undecided;
}

Decision decide_inclusion(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs,
                          RelationContext& ctx) {
    AssumptionStack assumptions;
    Decision d = decide_subtype(lhs, rhs, ctx, assumptions);
    if (d != Decision::undecided) return d;
    return decide_inclusion_by_tables(lhs, rhs, ctx.oracle, ctx.definitions);
}

}  // namespace kestrune::relate
