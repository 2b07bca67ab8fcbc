#pragma once

#include "settings/file.hpp"
#include "settings/settings.hpp"

namespace web {

// The environment variable that chooses the run mode (and the "<mode>.app.conf" file name).
inline constexpr const char* kRunModeVariable = "KELVRA_RUNMODE";

// Overlays a found settings file on `settings`: every switch, integer and text setting looked
// up group by group, the run mode settled (a non-empty run-mode variable from `env` wins), the
// special forms (StaticDir, StaticExtensionsToGzip, LogOutputs), then the [listen],
// [webconfig] and [log] sections applied to the text settings of their group. Rebuilding the
// web server logger from Log.LogOutputs and Log.FileLineNum is left to the caller.
// Throws SettingsError ("applying the settings file to the web server settings failed: ...")
// for a group section that sets a setting other than a text, or a section named like a
// top-level setting.
void applySettingsFile(Settings& settings, const SettingsFile& file, const EnvironmentLookup& env);

// Reads the keys consulted when serving begins, with the settled run mode: gzipMinLength,
// gzipCompressLevel and includedMethods into `compression` while EnableGzip is on, and
// sessionConfig into `sessionConfig` while SessionOn is on.
void applyExtraKeys(Settings& settings, const SettingsFile& file);

}  // namespace web
