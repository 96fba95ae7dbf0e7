// Log records whose place in their tenant's chain did not survive.
//
// A tenant's records link into one chain across its scopes, but each scope
// has its own log partition, and a power loss keeps or drops the unflushed
// tail of each partition on its own. It can keep a record and drop the one
// it links to. Such a record was never acknowledged: it was stamped after
// the record it links to had been appended, and `sync` flushes every
// partition, so any sync that covered it covered its predecessor too.
// Replaying it would leave a gap the chain check reports as tampering, for
// good. So recovery leaves out every record whose chain, followed back,
// reaches a link that is stored nowhere.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core/causal_record.h"
#include "wal/wal_entry.h"

namespace vexl {

// Calls its argument with every record held by the tables.
using TableRecordWalk = std::function<void(const std::function<void(const CausalRecord&)>&)>;

// `entries` in replay order (ascending timestamp) and, for each Insert
// entry, its decoded record (nothing for other entries). Returns, per entry,
// whether recovery leaves it out: every Insert entry of a record linked by
// the write path (its entry stamped with its own write_ts) whose
// predecessor is neither replayed (and kept) nor in a table. Records that
// arrived otherwise (imports, field updates) are never left out: their
// links were made elsewhere, and they may have been acknowledged. A record
// already in a table is never left out. `tables` is walked only when some
// predecessor is not among the replayed records.
std::vector<bool> find_chain_orphans(const std::vector<WalEntry>& entries,
                                     const std::vector<std::optional<CausalRecord>>& records,
                                     const TableRecordWalk& tables);

}  // namespace vexl
