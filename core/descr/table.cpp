// Shared descriptor tables: moving a table behind its counted pointer, and the empty table every
// thread shares.
#include "core/descr/table.h"

namespace kestrune::descr {

SharedTable share_table(DescrTable&& table) {
    return std::make_shared<const DescrTable>(std::move(table));
}

SharedTable empty_shared_table() {
    // Built under the language's once-initialisation of a local static; never freed, so no
    // thread ever sees it destroyed during exit.
    static const SharedTable* const empty = new SharedTable(share_table(DescrTable{}));
    return *empty;
}

}  // namespace kestrune::descr
