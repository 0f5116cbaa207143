// The layout helper process: a layout of hostile HTML runs in a process of its
// own that the engine kills past its time (litehtml can stay busy for minutes
// without calling back) and whose memory is capped. The helper is this program
// started anew with kLayoutHelperVerb; each thread that lays out keeps one,
// started on first use and started anew after it is killed or has served many
// pages.
#pragma once

#include <functional>

#include "render/layout_wire.h"

namespace tamlo::layout {

// Lays `request` out in this thread's helper within request.limit_ms, counted
// from when the helper is ready. False when it did not answer in time (it is
// killed then), could not start, crashed or answered what does not read back.
bool lay_out_in_helper(const Request& request, Reply& reply);

// The helper's side: `start` sets it up (fonts) before its memory is capped,
// then `lay_out` answers each page the engine sends, until the engine goes.
// The process's exit status.
int serve(const std::function<void()>& start, const std::function<Reply(const Request&)>& lay_out);

}  // namespace tamlo::layout
