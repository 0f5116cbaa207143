// Our own URI scheme: the pages and every file they load, from the asset table in memory.
#pragma once

#include <webkit2/webkit2.h>

#include "config/asset_table.h"

namespace webshell::gtk {

void register_asset_scheme(WebKitWebContext* context, const config::AssetTable& table);

}  // namespace webshell::gtk
