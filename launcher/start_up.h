// The launcher's start-up stages that need no toolkit, run before the toolkit starts.
#pragma once

#include <initializer_list>

struct fixed_text;
struct launcher_config;

// In this order: debug log name, broken pipes ignored, SSL, configuration directory, fixed
// paths, launcher.cfg, command line; what they find goes into config. Ends the process with 1
// when a stage fails, and as the command line says ("-h", "--version", an unknown option),
// before any display is needed. utf8_argv holds the launcher's own arguments, the toolkit's
// already taken out.
void start_up_without_toolkit(launcher_config &config, int argc, const char *const *utf8_argv);

// Sets path to the configuration directory followed by "/" and each of names; false when
// the path did not fit (it is cut then, and must not be used).
bool build_path(fixed_text &path, const char *config_directory,
                std::initializer_list<const char *> names);

// Builds config's paths from the configuration directory. A directory in which one of the
// launcher's files would not fit its buffer is refused with a line (on standard error and in
// the log) and false; start-up then ends as for an unusable directory.
bool build_fixed_paths(launcher_config &config, const char *config_directory);
