#pragma once
// The keys of the request dictionary every Python handler receives, in the
// order they are inserted (see request_dict in py_handler.hpp).

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py::request_key {

extern StaticString method;
extern StaticString path;
extern StaticString body;
extern StaticString headers;
extern StaticString params;
extern StaticString query;
extern StaticString state;
/// Only for routes added with raw_body=True: the body's exact bytes.
extern StaticString body_bytes;
/// Only for typed routes: the query as received, still encoded.
extern StaticString query_string;
/// Only for routes added with body_stream=True: the body as it arrives.
extern StaticString body_stream;
/// Only for routes added with uploads=True: the parsed form and its files.
extern StaticString form;
extern StaticString form_lists;
extern StaticString files;
/// Entries of "state" that hold live Python objects, not JSON: what the
/// App's startup yielded, and the signed session.
extern StaticString lifespan;
extern StaticString session;

}  // namespace ombrel::py::request_key
