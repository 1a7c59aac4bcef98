// One update run: fetch the server's list, pick the launcher's files, install them, report.
#include "launcher/updater_driver.h"

#include "client/debug_log.h"
#include "client/fixed_text.h"
#include "client/launcher_files.h"
#include "client/no_follow.h"
#include "client/pointer_list.h"
#include "http/http_fetch.h"
#include "launcher/config_file.h"
#include "launcher/launcher_config.h"
#include "launcher/update_selection.h"
#include "updater/file_updater.h"
#include "updater/installed_files.h"
#include "updater/remote_manifest.h"
#include "updater/update_run.h"
#include "updater/update_signature.h"

#include <cstdio>
#include <cstring>

namespace {

void updater_console_line(const char *text) {
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void console_line_with_name(const char *before, const char *name, const char *after) {
    fixed_text text;
    text.clear();
    text.append(before);
    text.append(name);
    text.append(after);
    updater_console_line(text.text);
}

void manifest_download_dots(void *, int32_t received, int32_t expected) {
    fputs(received == expected ? ".\n" : ".", stdout);
    fflush(stdout);
}

void file_download_dots(void *progress, int32_t received, int32_t expected) {
    if (!static_cast<updater_progress *>(progress)->config.verbose_printing)
        return;
    fputs(received == expected ? ".\n" : ".", stdout);
    fflush(stdout);
}

// The engine's lines, the count of files to update among them, reach a log file as they are
// said.
void updater_console_message(void *, const char *text) {
    updater_console_line(text);
}

bool names_beta(const char *name) {
    return strstr(name, "beta") != nullptr;
}

void print_banner(const launcher_config &config, const char *host, const char *remote_directory,
                  const char *remote_manifest_name, const char *local_manifest_path,
                  const char *destination_directory, const char *temp_file) {
    if (config.verbose_printing <= 0 || log_level <= 2)
        return;
    log_printf("Filesystem updater -------\n");
    log_printf("Server name:       %s\n", host ? host : "(null)");
    log_printf("Root path:         %s\n", remote_directory ? remote_directory : "(null)");
    log_printf("Remote file list:  %s\n", remote_manifest_name ? remote_manifest_name : "(null)");
    log_printf("Local manifest:    %s\n", local_manifest_path ? local_manifest_path : "(null)");
    log_printf("Destination path:  %s\n", destination_directory ? destination_directory : "(null)");
    log_printf("Temporary file:    %s\n", temp_file ? temp_file : "(null)");
}

// What the selection knows of record, and in *local the path its file is started from.
// normal receives the plain name when the name is accepted.
selection_facts facts_of(const launcher_config &config, file_updater &updater,
                         const manifest_entry *record, const char *destination_directory,
                         fixed_text *normal, fixed_text *local) {
    selection_facts facts{};
    facts.refusal = updater.refusal(record, normal);
    facts.beta = names_beta(record->name);
    facts.beta_mode = config.beta_mode != 0;
    local->clear();
    if (facts.refusal != nullptr)
        return facts;
    installed_file_path(destination_directory, normal->text, local);
    facts.copy = installed_copy_at(local->text, record->size);
    facts.listed_current = listed_as_installed(updater.manifest, record) != 0;
    return facts;
}

// Says what became of record, as the selection has always said it.
void say_choice(const launcher_config &config, file_updater &updater, const manifest_entry *record,
                const selection_facts &facts, selection_choice choice, const char *local) {
    const char *name = record->name;
    if (choice == selection_refused) {
        fixed_text text;
        text.assign("Refusing file '");
        append_printable(&text, name);
        text.append("' - ");
        text.append(facts.refusal);
        text.append(".");
        updater_console_line(text.text);
        return;
    }
    if (facts.copy == installed_missing && config.verbose_printing)
        console_line_with_name("No backing file for '", local, "'.");
    if (choice != selection_forced && choice != selection_up_to_date)
        updater.explain_update(record); // why the manifest does not list it as installed
    if (!config.verbose_printing)
        return;
    if (choice == selection_forced)
        console_line_with_name("File '", name, "' had different expected size, forcing update.");
    else if (choice == selection_up_to_date)
        console_line_with_name("File '", name, "' up to date.");
    else if (choice == selection_first_beta)
        console_line_with_name("Found first beta file '", name, "'.");
    else if (choice == selection_first_release)
        console_line_with_name("Found first file '", name, "'.");
}

// What was last verified of each installed file, and where that is kept.
struct installed_record {
    verified_files verified;
    fixed_text path;
    fixed_text side;

    explicit installed_record(const char *folder) {
        side.clear();
        // A path that does not fit was said once already; no side name is made from it.
        if (installed_file_path(folder, verified_files_name, &path))
            durable_side_path(path.text, &side);
    }
    // With keys built in, an installed file whose bytes are no longer the listed ones leaves
    // the saved list before anything is fetched: it is fetched again, and never started
    // meanwhile, even when no server answers.
    void check(const char *local_manifest_path, const char *folder) {
        const auto say = [](void *, const char *line) { updater_console_line(line); };
        if (path.has_room() && side.has_room())
            check_installed_list(local_manifest_path, folder, &verified, path.text, say, nullptr);
    }
    void save() {
        if (verified.dirty && path.has_room() && side.has_room())
            verified.save(path.text, side.text);
    }
};

// The engine set up for the run: its callbacks, its folder and its temporary file. False
// after the line that says which of the two cannot be used.
bool prepare_updater(file_updater &updater, updater_progress &progress,
                     const char *destination_directory, const char *temp_file) {
    updater.verbose = progress.config.verbose_printing;
    updater.message_callback = updater_console_message;
    updater.raw_progress_callback = file_download_dots;
    updater.overall_progress_callback = updater_overall_progress;
    updater.user_context = &progress;
    updater.file_delay_ms = 0;
    if (!updater.set_destination_dir(destination_directory)) {
        console_line_with_name("Unable to set download target directory, to '",
                               destination_directory, "', aborting update.");
        return false;
    }
    if (!updater.set_temp_file(temp_file)) {
        console_line_with_name("Unable to access temporary download file '", temp_file,
                               "', aborting update.");
        return false;
    }
    return true;
}

// Past the run's deadline the player is told why the update stopped; the installed image
// then boots as after any failed update.
void deadline_line(const update_run &run) {
    const http_run_deadline *deadline = run.net.deadline();
    if (deadline == nullptr || !deadline->passed())
        return;
    char text[96];
    snprintf(text, sizeof text, "Update time limit of %lld s passed, aborting update.",
             static_cast<long long>(deadline->seconds()));
    updater_console_line(text);
}

// The launcher's run: the first release and (in beta-test mode) the first beta record the
// server lists, when they need an update, plus every installed file whose size differs from
// the listed one; beta_mode is read afresh for each record. The engine is made ready only
// once a list was taken, and a signed list's serial is kept before anything is installed.
class launcher_selection : public update_selection_rule {
  public:
    launcher_selection(update_run &of, updater_progress &run_progress, installed_record &record)
        : run(of), progress(run_progress), installed_files(record), list_taken_(false) {}

    update_result before_list(file_updater &) override { return update_ok; }
    void list_progress(file_updater &, int32_t received, int32_t expected) override {
        manifest_download_dots(nullptr, received, expected);
    }
    update_result list_taken(file_updater &updater,
                             http_fetch_remote_manifest_data &list) override {
        list_taken_ = true;
        fixed_text why;
        if (run.signed_lists() && !keep_accepted_list(list.accepted, &why)) {
            updater_console_line(why.text);
            return update_no_remote_manifest;
        }
        const update_run_paths &paths = run.paths;
        if (!prepare_updater(updater, progress, paths.destination_directory, paths.temp_file))
            return update_unwriteable;
        updater.check_content = run.signed_lists();
        updater.verified = updater.check_content ? &installed_files.verified : nullptr;
        if (!updater.set_manifest_file(paths.local_manifest_path))
            console_line_with_name("Unable to load local manifest file '",
                                   paths.local_manifest_path, "', creating new.");
        progress.last_percent_print_time = time(nullptr);
        return update_ok;
    }
    int chooses(file_updater &updater, const manifest_entry *record) override {
        if (record->name == nullptr) {
            updater_console_line("Error in run_executable_updater(), got null filename?");
            return 0;
        }
        fixed_text normal, local;
        const selection_facts facts = facts_of(progress.config, updater, record,
                                               run.paths.destination_directory, &normal, &local);
        const selection_choice choice = choose_record(facts, &state);
        say_choice(progress.config, updater, record, facts, choice, local.text);
        return selection_installs(choice) ? 1 : 0;
    }
    void nothing_chosen(file_updater &) override {
        updater_console_line("Everything appears to be up to date already.");
    }
    void installed(file_updater &, update_result result) override {
        // A manifest that cannot be saved no longer describes the folder: the process ends
        // here, with the engine's line said. The run is on its own thread while the toolkit
        // runs on the GUI thread: exit() would tear down the toolkit's statics under it, so
        // the process ends without them.
        if (result == update_manifest_unsaved)
            exit_flushed(1);
        // Saved after the list that names the new files: a run ended between the two costs
        // the next start a hash, never a damaged file taken for whole.
        installed_files.save();
        deadline_line(run);
    }
    // Whether a list was taken (else the fetch failed, and its line was said).
    bool list_was_taken() const { return list_taken_; }

  private:
    update_run &run;
    updater_progress &progress;
    installed_record &installed_files;
    selection_state state;
    bool list_taken_;
};

} // namespace

void updater_overall_progress(void *progress, double done, double total) {
    updater_progress &run = *static_cast<updater_progress *>(progress);
    if (total <= 0)
        total = 1;
    const double percent = done * 100 / total;
    const int32_t tenths = static_cast<int32_t>(percent * 10);
    if (tenths != run.last_reported_tenths) {
        run.last_reported_tenths = tenths;
        if (run.config.updater_progress_receiver != nullptr)
            run.config.updater_progress_receiver(run.context, percent);
    }
    const time_t now = time(nullptr);
    if (now != run.last_percent_print_time) {
        if (!run.config.verbose_printing)
            printf("%5.1f%% complete.\n", percent);
        run.last_percent_print_time = now;
    }
}

int run_executable_updater(launcher_config &config, void *context, const char *remote_directory,
                           const char *remote_manifest_name, const char *local_manifest_path,
                           const char *destination_directory, const char *temp_file) {
    const char *host = config.update_hosts;
    print_banner(config, host, remote_directory, remote_manifest_name, local_manifest_path,
                 destination_directory, temp_file);
    updater_progress progress{config, context};
    config.update_unreachable = 0;
    update_run run(host, {remote_directory, remote_manifest_name, local_manifest_path,
                          destination_directory, temp_file});
    run.verbose = config.verbose_printing;
    run.net.message_callback = [](void *, const char *line) { updater_console_line(line); };
    // Every fetch of the run keeps to one deadline, whatever each server does within the
    // limits of a single download.
    run.net.set_deadline(config.update_run_base_ms, config.update_run_floor_rate);
    // Players behind a proxy reach the server the way their other programs do.
    run.net.use_proxy_environment();
    if (!run.set_keys(config.update_public_keys)) {
        updater_console_line("The launcher's built-in update keys are unusable, aborting "
                             "update.");
        return 0;
    }
    installed_record installed(destination_directory);
    if (run.signed_lists())
        installed.check(local_manifest_path, destination_directory);

    // A list that fails a check on one host is looked for on the next.
    file_updater updater;
    launcher_selection rule(run, progress, installed);
    const update_result result = updater.update(run, rule);
    if (!rule.list_was_taken()) {
        deadline_line(run);
        // The window tells a player with no client why none could be fetched.
        if (!run.net.answered && run.net.reach_failure != 0)
            config.update_unreachable = run.net.reach_failure;
    }
    return result == update_ok ? 1 : 0;
}
