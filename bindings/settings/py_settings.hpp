#pragma once
// The Python class Settings: a settings store behind a mutex that a failure
// inside leaves broken ("settings lock poisoned").

#include "bindings/toolkit/poison_mutex.hpp"
#include "bindings/toolkit/pyref.hpp"
#include "core/settings/settings.hpp"

namespace ombrel::py {

using SettingsCell = PoisonMutex<Settings>;

/// Creates the Settings class (once, at module initialisation).
PyRef make_settings_type(PyObject* module);

/// A new Settings object over a new, empty store: the module's `settings`.
PyRef make_settings_object(PyObject* module);

/// The guarded store of a Settings object, or null when `object` is not one.
SettingsCell* settings_cell(PyObject* object) noexcept;

}  // namespace ombrel::py
