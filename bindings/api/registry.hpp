#pragma once
// The process-wide registry of class-based APIs: register_route, the version
// queries, clear_routes, and the snapshots that mounting and the OpenAPI
// document read.
//
// The registry's mutex is taken only around native work (copying entries,
// appending, swapping the list out): no Python code ever runs while it is
// held, so a thread waiting for it while holding the interpreter lock never
// waits for a holder that needs the interpreter lock.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "bindings/toolkit/pyref.hpp"
#include "core/api/openapi.hpp"
#include "core/api/route_slot.hpp"

namespace ombrel::py {

/// One registered API class.
struct RegisteredRoute {
  std::string class_name;
  std::vector<PyRef> middleware;
  std::vector<RouteMountSlot> slots;
  std::optional<std::string> version;
  PyRef api_cls;
  bool requires_permissions = false;
};

/// What mounting needs of one entry.
struct MountEntry {
  std::vector<RouteMountSlot> slots;
  PyRef api_cls;
  std::vector<PyRef> middleware;
};

/// Every entry, in registration order. A broken registry throws
/// LockPoisoned ("registry lock poisoned").
std::vector<MountEntry> mount_snapshot();

/// What the document needs of one entry, with its class for the template test.
struct DocumentEntry {
  DocumentedApi api;
  PyRef api_cls;
};

/// Every entry, in registration order; nothing for a broken registry.
std::optional<std::vector<DocumentEntry>> document_snapshot();

extern PyMethodDef register_route_def;
extern PyMethodDef route_versions_def;
extern PyMethodDef has_unversioned_routes_def;
extern PyMethodDef clear_routes_def;

}  // namespace ombrel::py
