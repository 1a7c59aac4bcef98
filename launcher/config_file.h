// The launcher's configuration file "launcher.cfg": beta-test mode and the writer's version.
#pragma once

struct launcher_config;

// Reads launcher.cfg into config and rewrites it when missing, unreadable or from another
// version.
void load_system_config_file(launcher_config &config);
// Writes launcher.cfg from config.
void save_system_config_file(const launcher_config &config);
// Stores the mode and saves the file when the value changed.
void set_beta_mode(launcher_config &config, int value);
int get_beta_mode(const launcher_config &config);
// The launcher_version text last read from launcher.cfg, or null when none was read.
const char *get_stored_launcher_version(const launcher_config &config);
