// Which addresses the program hands to the system's default handler: those of the
// opener's scope (http, https, mailto, tel). A script in the page could otherwise open
// any local file (file:) or start any registered handler (custom schemes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// Nothing when `url` may be opened, else why not, as one sentence.
std::optional<std::string> opener_refusal(std::string_view url);

}  // namespace core
