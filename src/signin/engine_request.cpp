/*
 * Runs the engine once for a JSON request and turns its exit code and output into parsed JSON or
 * one failure text.
 */
#include "signin/engine_request.h"

#include "engine/one_shot.h"
#include "engine/output.h"

namespace signin {

common::Result<json> run_engine_json_request(const json& request) {
  auto run = engine::run_engine_once(engine_json_arguments(), common::dump_json(request));
  if (!run) return run.failure();
  if (run->exit_code != 0)
    return common::fail("Backend command failed: " + common::to_utf8_lossy(run->err));
  return engine::parse_engine_output(run->out);
}

}  // namespace signin
