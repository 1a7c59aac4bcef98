// The launcher's choice among the server's records: one decision per record, from its facts.
#pragma once

#include "updater/installed_files.h"

#include "client/fixed_text.h"

#include <cstdint>

// What lies on disk under a record's name, against the listed size.
enum installed_copy : int {
    installed_missing = 0,      // no file there, or its status cannot be read
    installed_size_differs = 1, // a file of another size
    installed_size_matches = 2, // a file of the listed size
};

// What lies at path (a link is followed, as the boot does) against size.
installed_copy installed_copy_at(const char *path, int32_t size);

// What is known of one record when the launcher decides on it. A new reason to install a
// record goes in as a fact here, a choice below and its line in the updater driver.
struct selection_facts {
    const char *refusal; // why the record's name may not be installed, or null
    bool beta;           // its name holds "beta"
    bool beta_mode;      // beta-test mode, as it is now
    installed_copy copy; // what lies on disk under its name
    bool listed_current; // the local manifest lists it with its size and hash
};

// The records the server listed before this one.
struct selection_state {
    bool first_release_pending = true; // no release record (name without "beta") came yet
    bool first_beta_pending = true;    // no beta record came yet
};

// What becomes of a record, in the order the decision looks.
enum selection_choice : int {
    selection_refused = 0,       // its name is refused: never fetched
    selection_forced = 1,        // the installed file's size differs: always installed
    selection_up_to_date = 2,    // the local manifest lists it as installed
    selection_first_release = 3, // the first release listed, and it needs an update
    selection_first_beta = 4,    // the first beta listed, in beta-test mode, needing one
    selection_skipped = 5,       // it needs an update, but is not one the launcher takes
};

// Decides on one record from its facts and the records before it, then counts it in
// *state: a record of a kind (release or beta) ends that kind's first pending, whatever
// its choice. Looks at nothing else.
selection_choice choose_record(const selection_facts &facts, selection_state *state);

// 1 when choice puts the record into the update (forced, first release, first beta).
int selection_installs(selection_choice choice);
