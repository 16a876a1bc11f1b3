// Query drivers: the structural procedures, then the descriptor stage.
//
// A recursion anywhere below a stage that reaches the thread's stack floor throws
// `StackExhausted` (core/util/stack.h); the stage then answers as it does when it gives up,
// undecided, which is always sound. A structural stage that met the floor, by that throw or by
// its own nesting (context.h), ends the query there: what it left undecided does not go on to
// the descriptor stage, and the second inclusion of an equivalence, which shares the context,
// answers undecided at once. What a query does on a stack too small for it is thus bounded by
// one way down to the floor, not by the budget.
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
    Inhabitation structural;
    try {
        structural = inhabited_fresh(node, ctx);
    } catch (const StackExhausted&) {
        ctx.meet_floor();
        structural = Inhabitation::undecided;
    }
    switch (structural) {
        case Inhabitation::empty:
            return true;
        case Inhabitation::inhabited:
            return false;
        default:
            return !ctx.floor_met && tables_show_empty(node, oracle, definitions);
    }
}

bool tables_show_empty(const ir::SchemaNode& node, Oracle& oracle, DefinitionsView definitions) {
    try {
        std::optional<descr::DescrTable> table =
            table_for_query(node, definitions, Polarity::widen, oracle);
        if (!table) return false;
        descr::DescrWindow window;
        return descr::decide_table_inhabited(*table) == Inhabitation::empty;
    } catch (const StackExhausted&) {
        return false;
    }
}

namespace {

Decision inclusion_by_tables(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs, Oracle& oracle,
                             DefinitionsView definitions) {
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

}  // namespace

Decision decide_inclusion_by_tables(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs,
                                    Oracle& oracle, DefinitionsView definitions) {
    try {
        return inclusion_by_tables(lhs, rhs, oracle, definitions);
    } catch (const StackExhausted&) {
        return Decision::undecided;
    }
}

Decision decide_inclusion(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs,
                          RelationContext& ctx) {
    Decision d;
    try {
        AssumptionStack assumptions;
        d = decide_subtype(lhs, rhs, ctx, assumptions);
    } catch (const StackExhausted&) {
        ctx.meet_floor();
        d = Decision::undecided;
    }
    if (d != Decision::undecided || ctx.floor_met) return d;
    return decide_inclusion_by_tables(lhs, rhs, ctx.oracle, ctx.definitions);
}

}  // namespace kestrune::relate
