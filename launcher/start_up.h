// The launcher's start-up stages that need no toolkit, run before the toolkit starts.
#pragma once

#include <initializer_list>

struct fixed_text;
struct launcher_config;

// In this order: debug log name, broken pipes ignored, SSL, configuration directory,
// launcher.cfg, fixed paths, command line; what they find goes into config. Ends the process with 1
// when a stage fails, and as the command line says ("-h", "--version", an unknown option), before
// any display is needed. utf8_argv holds the launcher's own arguments, the toolkit's already taken
// out.
void start_up_without_toolkit(launcher_config &config, int argc, const char *const *utf8_argv);

// Sets path to the configuration directory followed by "/" and each of names.
void build_path(fixed_text &path, const char *config_directory,
                std::initializer_list<const char *> names);
