// Events sent as rows (App::emit_row): in a batch, a run of them of one shape is the group
//   [0, event, targets, base, key, [recordKey, ...], [fixedAt, ...], [fixedValue, ...],
//    row, row, ...]
// from which the page makes each payload: `base` with `key` added last, holding the
// object of the record keys with their values in order, the fixed values at their
// places and the row's values in the others.
#pragma once

#include <string>
#include <string_view>

#include "webshell/api.h"

namespace webshell {

// True for a key (JSON text with its quotes) that may stand in a shape: the page sets it
// as a plain property, so it may not spell "__proto__", with escapes or without.
bool row_key(std::string_view key);

// True when JSON text in the writer's form (which escapes no letter) holds the string
// "__proto__". A batch is read as a script literal, and a literal takes such a key to set
// the object's prototype, so these payloads go as text the page reads with JSON.parse.
bool holds_proto_key(std::string_view json_text);

// "base,key,[recordKey,...],[fixedAt,...],[fixedValue,...]": what the group holds
// before its rows.
std::string row_group_head(const RowShape& shape);

}  // namespace webshell
