// Events sent as rows (App::emit_row): in a batch, a run of them of one shape is the group
//   [0, event, targets, base, key, [recordKey, ...], row, row, ...]
// from which the page makes each payload: `base` with `key` added last, holding the
// object of the record keys and that row's values in order.
#pragma once

#include <string>

#include "webshell/api.h"

namespace webshell {

// "base,key,[recordKey,...]": what the group holds before its rows.
std::string row_group_head(const RowShape& shape);

}  // namespace webshell
