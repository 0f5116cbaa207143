// --service: the long-running engine. One request object per line on stdin
// ({"id","command","params"}), one answer per line on stdout
// ({"id","success","data","error"}), after a banner line. "ping" answers
// {"Status":"OK"}; "exit" answers and ends; the end of stdin ends too.
#pragma once

namespace tamlo {
int run_service();
}
