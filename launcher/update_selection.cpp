// The launcher's choice among the server's records: one decision per record, from its facts.
#include "launcher/update_selection.h"

#include "updater/installed_files.h"

#include <sys/stat.h>

// stat follows links, and any failure, not only a missing file, counts as installed_missing; a
// listed size of 1000 with 999 bytes on disk gives installed_size_differs.
installed_copy installed_copy_at(const char *path, int32_t size) {
    struct stat status;
    if (stat(path, &status) != 0)
        return installed_missing;
    return status.st_size != static_cast<off_t>(size) ? installed_size_differs
                                                      : installed_size_matches;
}

namespace {

// Checks run in a fixed order: a refusal wins over everything, and a size mismatch wins over the
// manifest listing. For example, a beta record that needs an update while beta_mode is off is
// skipped.
selection_choice decide(const selection_facts &facts, const selection_state &state) {
    if (facts.refusal != nullptr)
        return selection_refused;
    if (facts.copy == installed_size_differs)
        return selection_forced;
    if (facts.listed_current)
        return selection_up_to_date;
    if (facts.beta)
        return state.first_beta_pending && facts.beta_mode ? selection_first_beta
                                                           : selection_skipped;
    return state.first_release_pending ? selection_first_release : selection_skipped;
}

} // namespace

// The state is updated after the decision, whatever the choice, so a refused or up-to-date first
// release still causes later release records that need an update to be skipped.
selection_choice choose_record(const selection_facts &facts, selection_state *state) {
    const selection_choice choice = decide(facts, *state);
    if (facts.beta)
        state->first_beta_pending = false;
    else
        state->first_release_pending = false;
    return choice;
}

// selection_up_to_date, selection_refused and selection_skipped give 0.
int selection_installs(selection_choice choice) {
    return choice == selection_forced || choice == selection_first_release ||
           choice == selection_first_beta;
}
