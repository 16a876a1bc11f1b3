// Query drivers: the structural procedures, then the descriptor stage.
#include "core/relate/fallback.h"

#include <optional>

#include "core/descr/budget.h"
#include "core/descr/table_ops.h"
#include "core/relate/inhabit.h"
#include "core/relate/subtype.h"
#include "core/relate/translate.h"
#include "core/relate/unroll.h"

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

bool tables_show_empty(const ir::SchemaNode& node, Oracle& oracle, DefinitionsView definitions) {
    std::optional<descr::DescrTable> table =
        table_for_query(node, definitions, Polarity::widen, oracle);
    if (!table) return false;
    descr::DescrWindow window;
    return descr::decide_table_inhabited(*table) == Inhabitation::empty;
}

Decision decide_inclusion_by_tables(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs,
                                    Oracle& oracle, DefinitionsView definitions) {
    // A recursive side is unrolled: the left one widened, the right one narrowed. An inclusion
    // of the approximations proves the inclusion; a failed one proves nothing.
    bool recursive = !definitions.empty() && (contains_back_edge(lhs) || contains_back_edge(rhs));
    std::optional<descr::DescrTable> left =
        table_for_query(lhs, definitions, Polarity::widen, oracle);
    if (!left) return Decision::undecided;
    {
        descr::DescrWindow window;
        if (descr::decide_table_inhabited(*left) == Inhabitation::empty) return Decision::proved;
    }
    std::optional<descr::DescrTable> right =
        table_for_query(rhs, definitions, Polarity::narrow, oracle);
    if (!right) return Decision::undecided;
    Inhabitation outside;
    {
        descr::DescrWindow window;
        std::optional<descr::DescrTable> met =
            descr::combine_tables(*left, descr::complement_table(*right), descr::TableOp::meet);
        if (!met) return Decision::undecided;
        outside = descr::decide_table_inhabited(*met);
    }
    if (outside == Inhabitation::empty) return Decision::proved;
    if (recursive || outside == Inhabitation::undecided) return Decision::undecided;
    return Decision::refuted;
}

Decision decide_inclusion(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs,
                          RelationContext& ctx) {
    AssumptionStack assumptions;
    Decision d = decide_subtype(lhs, rhs, ctx, assumptions);
    if (d != Decision::undecided) return d;
    return decide_inclusion_by_tables(lhs, rhs, ctx.oracle, ctx.definitions);
}

}  // namespace kestrune::relate
