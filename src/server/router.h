#pragma once
// The router over every route family and the static mounts: finds the handler, answers an unknown
// path with 404 and a known path with another method with 405 (and Allow), and turns failures into the
// framework's answers (422 for an unparsable typed query value, 500 for anything else, logged). HEAD is
// answered as GET. Any thread.
#include "server/frame.h"

namespace nimbra::server {

// The answer of the route the request reaches; fills `request.path_params`.
Response dispatch(Request& request);

// True when the request's answer is cheap enough to give on an I/O thread: its route is marked quick,
// or no route takes it (404, 405). Static files and every other route run on the worker pool.
bool runs_inline(const Request& request);

}  // namespace nimbra::server
